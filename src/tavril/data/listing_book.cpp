// tavril.data.listing_book: the bundle's instrument file, a pickled list of plain dicts, read once
// into one list of instrument records that every holder shares.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// ---- the pickle stream, looked over before it is loaded -----------------------------------------
//
// Plain C++ over the file's bytes. The host's unpickler trusts what a stream states: it makes a
// bytes or bytearray object of the size a count claims before it reads a byte of it, sizes its
// memo by the largest index the stream stores at, and hashes every key as the stream sets it, as
// often as it is set: a tuple through every tuple inside it, by recursion, and a number by its
// digits into a hash that many numbers share. So a few bytes could claim gigabytes, and keys that
// hash alike or a key built of one tuple shared at every level could take longer to hash than any
// run. The walk below follows the opcodes as the unpickler does, its stack and memo reduced to
// what matters here, and finds such a stream before it is loaded. An instrument record maps field
// names to values, so a key of a dict or a set in the file is text, whose hash is unforeseeable
// and kept once made; any other key is refused. The walk stops where the unpickler itself would
// refuse the stream (an opcode that names a class, a stack too short), leaving that error to it.
// A pickler keeps its stack short (it adds a list's or a dict's items a thousand at a time), so a
// stack of more than a million values and marks is refused too: what the walk and the unpickler
// keep then stays in proportion to the file.
//
// Frames. The unpickler reads a frame's bytes whole from the file, then its opcodes from them; an
// opcode whose argument or line runs past the frame's end drops the rest of the frame and reads
// the argument from the bytes after it, and a frame that starts inside another is read from the
// file after the outer one unless it fits in what is left of it. The walk would read another
// stream than the unpickler then, so, as the host's pickle module does when it reads frames
// itself, an opcode whose argument or line crosses its frame's end is refused, and so is a frame
// that starts before the one it is in is used up. Every stream a pickler writes keeps to both.

constexpr std::uint32_t kMaxTupleDepth = 1000;
constexpr std::size_t kMaxStack = std::size_t{1} << 20;

// What a value of the stack or the memo is, as far as the walk tells: its kind, and how deep it
// nests tuples. A memo entry not set has the kind kUnset.
enum class Kind : unsigned char { kUnset, kText, kInt, kBool, kFloat, kNone, kBytes, kByteArray, kMemoryView,
                                  kList, kDict, kSet, kFrozenSet, kTuple };
struct Value {
    Kind kind;
    std::uint32_t depth;
};

// The type a key of this kind would have, as the host names it.
const char *type_name(Kind kind) {
    switch (kind) {
        case Kind::kText: return "str";
        case Kind::kInt: return "int";
        case Kind::kBool: return "bool";
        case Kind::kFloat: return "float";
        case Kind::kNone: return "NoneType";
        case Kind::kBytes: return "bytes";
        case Kind::kByteArray: return "bytearray";
        case Kind::kMemoryView: return "memoryview";
        case Kind::kList: return "list";
        case Kind::kDict: return "dict";
        case Kind::kSet: return "set";
        case Kind::kFrozenSet: return "frozenset";
        case Kind::kTuple: return "tuple";
        case Kind::kUnset: break;
    }
    return "unknown";
}

class StreamWalk {
public:
    StreamWalk(const unsigned char *data, std::size_t size) : data_(data), size_(size) {
        stack_.reserve(64);
        memo_.reserve(size / 16 + 16);  // a pickler memoises about one value in twenty bytes
    }

    // Empty when the stream may be loaded; else what is wrong with it.
    std::string fault() {
        while (at_ < size_) {
            opcode_at_ = at_;
            if (!step(data_[at_++])) break;
        }
        return fault_;
    }

private:
    const unsigned char *data_;
    std::size_t size_, at_ = 0, opcode_at_ = 0;
    std::size_t frame_end_ = 0;  // where the last frame ends; the walk is inside it while at_ is below
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;  // the stack's size at each mark
    std::vector<Value> memo_;
    std::size_t memo_len_ = 0;   // entries set, as the unpickler counts them for MEMOIZE
    std::size_t stored_ = 0;     // memo stores met so far
    std::string fault_;

    bool refuse(const std::string &why) {
        fault_ = why;
        return false;
    }
    std::string damaged(const std::string &what) const {
        return "pickle data is damaged: the opcode at byte " + std::to_string(opcode_at_) + " " + what;
    }
    bool framed() const { return at_ < frame_end_; }
    // The bytes an argument may take from at_ on: up to its frame's end, or the data's.
    std::size_t left() const { return (framed() ? frame_end_ : size_) - at_; }
    // An argument of `claimed` bytes where fewer are left.
    bool short_of(std::uint64_t claimed) {
        if (framed()) return crosses();
        return refuse("pickle data was truncated: the opcode at byte " + std::to_string(opcode_at_) + " claims " +
                      std::to_string(claimed) + " bytes where " + std::to_string(size_ - at_) + " are left");
    }
    bool crosses() {
        return refuse(damaged("reads past the end of its frame at byte " + std::to_string(frame_end_)));
    }
    // The next `n` bytes as an unsigned little-endian number; false when its frame or the data
    // end first.
    bool number(std::size_t n, std::uint64_t &out) {
        if (left() < n) return short_of(n);
        out = 0;
        for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{data_[at_ + i]} << (8 * i);
        at_ += n;
        return true;
    }
    // A count of `n` bytes, then as many bytes as it claims, which make a value of `kind`.
    bool counted(std::size_t n, bool is_signed, Kind kind) {
        std::uint64_t count;
        if (!number(n, count)) return false;
        if (is_signed && (count >> (8 * n - 1))) return false;  // negative: the unpickler refuses it
        if (count > left()) return short_of(count);
        at_ += static_cast<std::size_t>(count);
        return push({kind, 0});
    }
    // The line from here up to its newline, skipped: [from, to) without the newline. Outside a
    // frame a line the data end first goes to their end (the unpickler finds it truncated); inside
    // one it crosses the frame's end, and is refused.
    bool line(std::size_t &from, std::size_t &to) {
        const void *newline = std::memchr(data_ + at_, '\n', left());
        if (!newline && framed()) return crosses();
        from = at_;
        to = newline ? static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data_) : size_;
        at_ = newline ? to + 1 : to;
        return true;
    }
    // Whether the INT line [from, to) gives a bool: the unpickler reads the line as C's strtol
    // does (blanks, a sign, a number in any base) and makes a bool of a line of two characters
    // that reads whole as 0 or 1.
    bool int_line_is_bool(std::size_t from, std::size_t to) const {
        if (to - from != 2) return false;
        const unsigned char first = data_[from], last = data_[to - 1];
        const bool blank = first == ' ' || (first >= '\t' && first <= '\r');
        return (last == '0' || last == '1') && (first == '0' || first == '+' || blank || (first == '-' && last == '0'));
    }
    bool skip_line() {
        std::size_t from, to;
        return line(from, to);
    }
    // The memo index a text line gives, as plain decimal digits between blanks; false (refused)
    // for any other line, which no pickler writes.
    bool line_index(std::uint64_t &index) {
        std::size_t from, to;
        if (!line(from, to)) return false;
        auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (from < to && blank(data_[from])) ++from;
        while (to > from && blank(data_[to - 1])) --to;
        if (from == to) return refuse(damaged("gives a memo index that is no number"));
        index = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (data_[i] < '0' || data_[i] > '9') return refuse(damaged("gives a memo index that is no number"));
            index = index > size_ ? index : index * 10 + (data_[i] - '0');
        }
        return true;
    }

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t above_fence() const { return stack_.size() - fence(); }
    bool crowded() {
        if (stack_.size() + marks_.size() < kMaxStack) return false;
        refuse("pickle data is damaged: the opcode at byte " + std::to_string(opcode_at_) + " leaves more than " +
               std::to_string(kMaxStack) + " values and marks on the stack");
        return true;
    }
    bool push(Value v) {
        if (crowded()) return false;
        stack_.push_back(v);
        return true;
    }
    // The values from the last mark up, the mark taken away; false when there is no mark.
    bool pop_mark(std::size_t &from) {
        if (marks_.empty()) return false;
        from = marks_.back();
        marks_.pop_back();
        return true;
    }
    // `v` set as a key of a dict or a member of a set.
    bool key(const Value &v) {
        if (v.kind == Kind::kText) return true;
        return refuse(std::string("the instrument file keys its dicts and sets by text only; the opcode at byte ") +
                      std::to_string(opcode_at_) + " gives a key of type " + type_name(v.kind));
    }
    // Every `every`th value from `from` up set as a key.
    bool keys(std::size_t from, std::size_t every) {
        for (std::size_t i = from; i < stack_.size(); i += every)
            if (!key(stack_[i])) return false;
        return true;
    }
    bool tuple(std::size_t from) {
        Value made{Kind::kTuple, 1};
        for (std::size_t i = from; i < stack_.size(); ++i)
            if (stack_[i].depth + 1 > made.depth) made.depth = stack_[i].depth + 1;
        if (made.depth > kMaxTupleDepth)
            return refuse("pickle data is damaged: the opcode at byte " + std::to_string(opcode_at_) +
                          " nests tuples more than " + std::to_string(kMaxTupleDepth) + " deep");
        stack_.resize(from);
        return push(made);
    }
    bool store(std::uint64_t index) {
        if (above_fence() == 0) return false;
        if (index > stored_)
            return refuse(damaged("stores at memo entry " +
                                  (index > size_ ? std::string("past the data's length") : std::to_string(index)) +
                                  " after " + std::to_string(stored_) + " entries"));
        ++stored_;
        const std::size_t i = static_cast<std::size_t>(index);
        if (i >= memo_.size()) memo_.resize(i + 1, Value{Kind::kUnset, 0});
        if (memo_[i].kind == Kind::kUnset) ++memo_len_;
        memo_[i] = stack_.back();
        return true;
    }
    bool fetch(std::uint64_t index) {
        if (index >= memo_.size() || memo_[static_cast<std::size_t>(index)].kind == Kind::kUnset) return false;
        return push(memo_[static_cast<std::size_t>(index)]);
    }
    bool frame() {
        std::uint64_t n;
        if (!number(8, n)) return false;
        if (framed())
            return refuse(damaged("starts a frame before the frame that ends at byte " + std::to_string(frame_end_) +
                                  " is used up"));
        if (n > size_ - at_) return short_of(n);
        frame_end_ = at_ + static_cast<std::size_t>(n);
        return true;
    }

    // One opcode, its argument from at_ on: false to end the walk (a fault, or the unpickler stops
    // or fails here).
    bool step(unsigned char op) {
        std::uint64_t n = 0;
        switch (static_cast<char>(op)) {  // the opcodes as the host's pickle module names them
            case '.':  // STOP
                return false;
            case '(':  // MARK
                if (crowded()) return false;
                marks_.push_back(stack_.size());
                return true;
            case '0':  // POP
                if (above_fence() > 0) stack_.pop_back();
                else if (!marks_.empty()) marks_.pop_back();
                else return false;
                return true;
            case '1': {  // POP_MARK
                std::size_t from;
                if (!pop_mark(from)) return false;
                stack_.resize(from);
                return true;
            }
            case '2':  // DUP
                if (above_fence() == 0) return false;
                return push(stack_.back());
            case 'N': return push({Kind::kNone, 0});                    // NONE
            case '\x88': case '\x89': return push({Kind::kBool, 0});    // NEWTRUE, NEWFALSE
            case ']': return push({Kind::kList, 0});                    // EMPTY_LIST
            case '}': return push({Kind::kDict, 0});                    // EMPTY_DICT
            case '\x8f': return push({Kind::kSet, 0});                  // EMPTY_SET
            case ')': return push({Kind::kTuple, 1});                   // EMPTY_TUPLE
            case 'I': {  // INT: a line of two characters that reads as 0 or 1 ("00", "01", " 1", "+0" ...) is a bool
                std::size_t from, to;
                if (!line(from, to)) return false;
                return push({int_line_is_bool(from, to) ? Kind::kBool : Kind::kInt, 0});
            }
            case 'L': return skip_line() && push({Kind::kInt, 0});                // LONG
            case 'F': return skip_line() && push({Kind::kFloat, 0});              // FLOAT
            case 'S': case 'V': return skip_line() && push({Kind::kText, 0});     // STRING, UNICODE
            case 'J': return number(4, n) && push({Kind::kInt, 0});               // BININT
            case 'K': return number(1, n) && push({Kind::kInt, 0});               // BININT1
            case 'M': return number(2, n) && push({Kind::kInt, 0});               // BININT2
            case 'G': return number(8, n) && push({Kind::kFloat, 0});             // BINFLOAT
            case '\x80': return number(1, n);                                     // PROTO
            case '\x95': return frame();                                          // FRAME
            // the unpickler reads the STRING kinds as text, in its encoding
            case 'U': case '\x8c': return counted(1, false, Kind::kText);   // SHORT_BINSTRING, SHORT_BINUNICODE
            case 'T': return counted(4, true, Kind::kText);                 // BINSTRING
            case 'X': return counted(4, false, Kind::kText);                // BINUNICODE
            case '\x8d': return counted(8, false, Kind::kText);             // BINUNICODE8
            case 'C': return counted(1, false, Kind::kBytes);               // SHORT_BINBYTES
            case 'B': return counted(4, false, Kind::kBytes);               // BINBYTES
            case '\x8e': return counted(8, false, Kind::kBytes);            // BINBYTES8
            case '\x96': return counted(8, false, Kind::kByteArray);        // BYTEARRAY8
            case '\x8a': return counted(1, false, Kind::kInt);              // LONG1
            case '\x8b': return counted(4, true, Kind::kInt);               // LONG4
            case 'p':  // PUT
                return line_index(n) && store(n);
            case 'q': return number(1, n) && store(n);  // BINPUT
            case 'r': return number(4, n) && store(n);  // LONG_BINPUT
            case '\x94': return store(memo_len_);        // MEMOIZE
            case 'g':  // GET
                if (!line_index(n)) return false;
                if (n > size_) return refuse(damaged("fetches memo entry past the data's length"));
                return fetch(n);
            case 'h': return number(1, n) && fetch(n);  // BINGET
            case 'j': return number(4, n) && fetch(n);  // LONG_BINGET
            case 't': {  // TUPLE
                std::size_t from;
                return pop_mark(from) && tuple(from);
            }
            case '\x85': case '\x86': case '\x87': {  // TUPLE1, TUPLE2, TUPLE3
                const std::size_t count = static_cast<std::size_t>(op - 0x84);
                if (above_fence() < count) return false;
                return tuple(stack_.size() - count);
            }
            case 'l': case 'd': case '\x91': {  // LIST, DICT, FROZENSET
                std::size_t from;
                if (!pop_mark(from)) return false;
                if (op != 'l' && !keys(from, op == 'd' ? 2 : 1)) return false;
                stack_.resize(from);
                return push({op == 'l' ? Kind::kList : op == 'd' ? Kind::kDict : Kind::kFrozenSet, 0});
            }
            case 'a':  // APPEND
                if (above_fence() < 2) return false;
                stack_.pop_back();
                return true;
            case 's':  // SETITEM
                if (above_fence() < 3) return false;
                if (!key(stack_[stack_.size() - 2])) return false;
                stack_.resize(stack_.size() - 2);
                return true;
            case 'e': case 'u': case '\x90': {  // APPENDS, SETITEMS, ADDITEMS
                std::size_t from;
                if (!pop_mark(from) || from == 0 || from <= fence()) return false;
                if (op != 'e' && !keys(from, op == 'u' ? 2 : 1)) return false;
                stack_.resize(from);
                return true;
            }
            case 'b':  // BUILD: plain values take no state but None
                if (above_fence() < 2) return false;
                stack_.pop_back();
                return true;
            case '\x98':  // READONLY_BUFFER: a bytearray becomes a read-only memory view
                if (above_fence() == 0) return false;
                if (stack_.back().kind == Kind::kByteArray) stack_.back().kind = Kind::kMemoryView;
                return true;
            case '\x82': case '\x83': case '\x84':  // EXT1, EXT2, EXT4
                // a registered code names a class or function; once resolved, the host keeps it
                // in a cache that no later load asks find_class about
                return refuse("the instrument file holds plain values only; it names an extension code");
            default:
                // GLOBAL, INST, STACK_GLOBAL, REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, PERSID, BINPERSID,
                // NEXT_BUFFER and unknown opcodes: the unpickler resolves no name, calls nothing
                // (no plain value can be called) and fails here itself.
                return false;
        }
    }
};

// ---- the module --------------------------------------------------------------------------------

using namespace host;

// A file holding more than this is no instrument list: a market's worth of records takes a few
// megabytes.
constexpr long long kMaxInstrumentFileBytes = 1LL << 28;

// raise pickle.UnpicklingError(text), `pickle` as the module has it
[[noreturn]] void raise_unpickling_error(NativeFn *fn, Obj text) {
    raise_obj(call(getattr(global(fn, ID(pickle)), ID(UnpicklingError)), text));
}

// class PlainUnpickler(pickle.Unpickler):
//     def find_class(self, module, name):
//         raise pickle.UnpicklingError(...)
// The file is outside input: a stream that names a class or function would run it while loading,
// so no name is ever resolved and such a stream is refused.
Ref PlainUnpickler_find_class(NativeFn *fn, Args &a) {
    raise_unpickling_error(
        fn, check(PyUnicode_FromFormat("the instrument file holds plain values only; it names %S.%S", a[1], a[2])));
}

// @staticmethod
// def load_file(f):
//     the object the pickle file `f` holds, loaded by a PlainUnpickler from its bytes
// The file is read whole first, as a plain file only, opened without waiting (ValueError for a
// pipe, a device or a folder; the host's OSError when it cannot be opened or read), and its stream
// looked over: a count past the data's end is "pickle data was truncated"; a memo index, frames or
// tuples no pickler writes are "pickle data is damaged"; a key that is no text is refused as such;
// UnpicklingError all, before anything is made. The file is closed before the stream is loaded,
// from its bytes as a file, so that the unpickler reads frames as the walk does. What the
// containers refuse as the stream builds them (a text index of a list, an item appended to a
// dict) is the stream's damage too: UnpicklingError, with that error as its context.
Ref PlainUnpickler_load_file(NativeFn *fn, Args &a) {
    PyObject *path = a[0];
    const std::string name = encoded_path(path);
    Ref data;
    {
        std::string bytes;
        const Py_ssize_t got = read_plain_file(name, bytes, kMaxInstrumentFileBytes);
        if (got == kNoFile) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
            fail();
        }
        if (got == kNotPlainFile) raise(PyExc_ValueError, "the instrument file %R is not a plain file", path);
        if (got == kTooLarge)
            raise(PyExc_ValueError, "the instrument file %R holds more than %lld bytes, more than any instrument list",
                  path, kMaxInstrumentFileBytes);
        const std::string fault =
            StreamWalk(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()).fault();
        if (!fault.empty()) raise_unpickling_error(fn, new_text(std::string_view(fault)));
        data = check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
    Ref stream = call(getattr(import_module("io"), ID(BytesIO)), data);
    Ref unpickler = call(global(fn, ID(PlainUnpickler)), stream);
    try {
        return call_method(unpickler, ID(load));
    } catch (Error &) {
        if (!pending(PyExc_Exception) || pending(PyExc_EOFError) || pending(PyExc_ValueError) || pending(PyExc_MemoryError))
            throw;
        Caught caught;
        if (isinstance(caught.get(), getattr(global(fn, ID(pickle)), ID(UnpicklingError)))) caught.reraise();
        raise_unpickling_error(fn, check(PyUnicode_FromFormat("pickle data is damaged: %s: %S",
                                                               Py_TYPE(caught.get())->tp_name, caught.get())));
    }
}

// def __init__(self, f):
//     items = PlainUnpickler.load_file(f)
//     self._instruments = [Instrument(i) for i in items]
Ref InstrumentStore_init(NativeFn *fn, Args &a) {
    PyObject *self = a[0];
    Ref items = call_method(global(fn, ID(PlainUnpickler)), ID(load_file), a[1]);
    Ref instrument = global(fn, ID(Instrument));
    Ref instruments = new_list();
    for (Ref item : iterate(items)) list_append(instruments, call(instrument, item));
    setattr(self, ID(_instruments), instruments);
    return none();
}

// def get_all_instruments(self):
//     return self._instruments
Ref InstrumentStore_get_all_instruments(NativeFn *, Args &a) { return getattr(a[0], ID(_instruments)); }

void build(Module &m) {
    Ref pickle = import_module("pickle");
    m.add("pickle", pickle);
    m.add("Instrument", import_from("tavril.model.instrument", "Instrument"));
    ClassBuilder unpickler(m, "PlainUnpickler", {getattr(pickle, ID(Unpickler))});
    unpickler.method("find_class", "self, module, name", PlainUnpickler_find_class);
    unpickler.staticmethod("load_file", "f", PlainUnpickler_load_file);
    m.add("PlainUnpickler", unpickler.build());
    ClassBuilder store(m, "InstrumentStore");
    store.method("__init__", "self, f", InstrumentStore_init);
    store.method("get_all_instruments", "self", InstrumentStore_get_all_instruments);
    m.add("InstrumentStore", store.build());
}

}  // namespace

PyMODINIT_FUNC PyInit_listing_book() { return host::init_module("tavril.data.listing_book", build); }
