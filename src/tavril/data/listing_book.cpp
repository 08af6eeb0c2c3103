// tavril.data.listing_book: the bundle's instrument file, a pickled list of plain dicts, read once
// into one list of instrument records that every holder shares.
#include <climits>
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
// memo by the largest index the stream stores at, and hashes a tuple key through every tuple
// inside it, by recursion, as often as the key is stored. So a few bytes could claim gigabytes, or
// a key built of one tuple shared at every level could take longer to hash than any run. The walk
// below follows the opcodes as the unpickler does, its stack and memo reduced to what matters
// here, and finds such a stream before it is loaded. It stops where the unpickler itself would
// refuse the stream (an opcode that names a class, a stack too short), leaving that error to it.
// A pickler keeps its stack short (it adds a list's or a dict's items a thousand at a time), so a
// stack of more than a million values and marks is refused too: what the walk and the unpickler
// keep then stays in proportion to the file.

constexpr std::uint32_t kMaxTupleDepth = 1000;
constexpr std::size_t kMaxStack = std::size_t{1} << 20;
constexpr std::uint32_t kHeavy = UINT32_MAX - 1;  // weights saturate here, past any budget

// One value of the stack or the memo: how deep it nests tuples, and how many steps hashing it
// takes at most (every value inside a tuple, counted as often as it is met). A memo entry not set
// has the depth kUnset.
struct Value {
    std::uint32_t depth;
    std::uint32_t weight;
};
constexpr std::uint32_t kUnset = UINT32_MAX;

class StreamWalk {
public:
    StreamWalk(const unsigned char *data, std::size_t size)
        : data_(data), size_(size), budget_(4 * std::uint64_t{size} + 4096) {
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
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;  // the stack's size at each mark
    std::vector<Value> memo_;
    std::size_t memo_len_ = 0;   // entries set, as the unpickler counts them for MEMOIZE
    std::size_t stored_ = 0;     // memo stores met so far
    std::uint64_t hashed_ = 0;   // steps of hashing so far
    const std::uint64_t budget_;
    std::string fault_;

    static std::uint32_t sum(std::uint64_t a, std::uint64_t b) {
        return a + b > kHeavy ? kHeavy : static_cast<std::uint32_t>(a + b);
    }

    bool refuse(const std::string &why) {
        fault_ = why;
        return false;
    }
    bool truncated(std::uint64_t claimed) {
        return refuse("pickle data was truncated: the opcode at byte " + std::to_string(opcode_at_) + " claims " +
                      std::to_string(claimed) + " bytes where " + std::to_string(size_ - at_) + " are left");
    }
    // The next `n` bytes as an unsigned little-endian number; false when the data end first.
    bool number(std::size_t n, std::uint64_t &out) {
        if (size_ - at_ < n) return truncated(n);
        out = 0;
        for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{data_[at_ + i]} << (8 * i);
        at_ += n;
        return true;
    }
    // A count of `n` bytes, then as many bytes as it claims: a text or bytes (which keeps its hash
    // once made), or a long (`digits`), which hashes by its digits every time.
    bool counted(std::size_t n, bool is_signed, bool digits) {
        std::uint64_t count;
        if (!number(n, count)) return false;
        if (is_signed && (count >> (8 * n - 1))) return false;  // negative: the unpickler refuses it
        if (count > size_ - at_) return truncated(count);
        at_ += static_cast<std::size_t>(count);
        return push({0, digits ? sum(1, count / 8) : 1});
    }
    // The line from here up to its newline (or the data's end), skipped.
    std::pair<std::size_t, std::size_t> line() {
        const void *newline = std::memchr(data_ + at_, '\n', size_ - at_);
        const std::size_t end = newline ? static_cast<std::size_t>(static_cast<const unsigned char *>(newline) - data_) : size_;
        const std::pair<std::size_t, std::size_t> span{at_, end};
        at_ = newline ? end + 1 : end;
        return span;
    }
    // The memo index a text line gives, as plain decimal digits between blanks; false (refused)
    // for any other line, which no pickler writes.
    bool line_index(std::uint64_t &index) {
        auto [from, to] = line();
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
    std::string damaged(const std::string &what) const {
        return "pickle data is damaged: the opcode at byte " + std::to_string(opcode_at_) + " " + what;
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
    // Hashing `v` once more, as storing it as a key or set member does.
    bool hash(const Value &v) {
        hashed_ += v.weight;
        if (hashed_ > budget_)
            return refuse("pickle data is damaged: by the opcode at byte " + std::to_string(opcode_at_) +
                          " its keys take more than " + std::to_string(budget_) + " steps to hash, far more than " +
                          std::to_string(size_) + " bytes can hold");
        return true;
    }
    bool tuple(std::size_t from) {
        Value made{1, 1};
        for (std::size_t i = from; i < stack_.size(); ++i) {
            if (stack_[i].depth + 1 > made.depth) made.depth = stack_[i].depth + 1;
            made.weight = sum(made.weight, stack_[i].weight);
        }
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
        if (i >= memo_.size()) memo_.resize(i + 1, Value{kUnset, 0});
        if (memo_[i].depth == kUnset) ++memo_len_;
        memo_[i] = stack_.back();
        return true;
    }
    bool fetch(std::uint64_t index) {
        if (index >= memo_.size() || memo_[static_cast<std::size_t>(index)].depth == kUnset) return false;
        return push(memo_[static_cast<std::size_t>(index)]);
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
            case 'N': case '\x88': case '\x89':  // NONE, NEWTRUE, NEWFALSE
            case ']': case '}': case '\x8f':     // EMPTY_LIST, EMPTY_DICT, EMPTY_SET
                return push({0, 1});
            case ')':  // EMPTY_TUPLE
                return push({1, 1});
            case 'I': case 'F': case 'S': case 'V':  // INT, FLOAT, STRING, UNICODE
                line();
                return push({0, 1});
            case 'L': {  // LONG
                auto [from, to] = line();
                return push({0, sum(1, (to - from) / 8)});
            }
            case 'J': if (!number(4, n)) return false; return push({0, 1});  // BININT
            case 'K': if (!number(1, n)) return false; return push({0, 1});  // BININT1
            case 'M': if (!number(2, n)) return false; return push({0, 1});  // BININT2
            case 'G': if (!number(8, n)) return false; return push({0, 1});  // BINFLOAT
            case '\x80': return number(1, n);                                  // PROTO
            case '\x95': {                                                     // FRAME
                if (!number(8, n)) return false;
                return n <= size_ - at_ ? true : truncated(n);  // its opcodes follow
            }
            case 'U': case 'C': case '\x8c':  // SHORT_BINSTRING, SHORT_BINBYTES, SHORT_BINUNICODE
                return counted(1, false, false);
            case '\x8a':  // LONG1
                return counted(1, false, true);
            case 'X': case 'B':  // BINUNICODE, BINBYTES
                return counted(4, false, false);
            case 'T':  // BINSTRING
                return counted(4, true, false);
            case '\x8b':  // LONG4
                return counted(4, true, true);
            case '\x8d': case '\x8e': case '\x96':  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                return counted(8, false, false);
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
                if (op != 'l')
                    for (std::size_t i = from; i < stack_.size(); i += (op == 'd' ? 2 : 1))
                        if (!hash(stack_[i])) return false;
                stack_.resize(from);
                return push({0, 1});
            }
            case 'a':  // APPEND
                if (above_fence() < 2) return false;
                stack_.pop_back();
                return true;
            case 's':  // SETITEM
                if (above_fence() < 3) return false;
                if (!hash(stack_[stack_.size() - 2])) return false;
                stack_.resize(stack_.size() - 2);
                return true;
            case 'e': case 'u': case '\x90': {  // APPENDS, SETITEMS, ADDITEMS
                std::size_t from;
                if (!pop_mark(from) || from == 0 || from <= fence()) return false;
                if (op != 'e')
                    for (std::size_t i = from; i < stack_.size(); i += (op == 'u' ? 2 : 1))
                        if (!hash(stack_[i])) return false;
                stack_.resize(from);
                return true;
            }
            case 'b':  // BUILD: plain values take no state but None
                if (above_fence() < 2) return false;
                stack_.pop_back();
                return true;
            case '\x98':  // READONLY_BUFFER: a bytearray becomes a memory view
                if (above_fence() == 0) return false;
                stack_.back() = {0, 1};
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
// looked over: a count past the data's end is "pickle data was truncated", and a memo index or
// keys no pickler writes are "pickle data is damaged", UnpicklingError both, before anything is
// made. The file is closed before the stream is loaded. What the containers refuse as the stream
// builds them (an unhashable key, an item appended to a dict) is the stream's damage too:
// UnpicklingError, with that error as its context.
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
