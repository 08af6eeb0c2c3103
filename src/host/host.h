// The toolkit in one include, for module sources.
#pragma once
#include "access.h"
#include "buffer.h"
#include "classes.h"
#include "datetimes.h"
#include "errors.h"
#include "function.h"
#include "module.h"
#include "names.h"
#include "native_class.h"
#include "object.h"
#include "ref.h"
