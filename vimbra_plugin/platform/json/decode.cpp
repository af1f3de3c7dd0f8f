/*
 * Fills a caller's record from JSON text in one pass, building no document tree. Decode runs the
 * Boost.JSON push parser, which calls Handler as keys, values and brackets turn up. A key is
 * looked up in the field table of the innermost open object and held in pending_; the value that
 * follows takes it and is written through the field's Locate, while a nested object pushes a frame
 * with its own table and record. Values without a matching field, and those after a kind error,
 * are skipped. Decode reports a syntax error ahead of a kind error.
 */
#include "vimbra_plugin/platform/json/decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "vimbra_plugin/platform/json/utf8.hpp"

namespace vimbra_plugin::platform::json {

namespace {

char asciiLower(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Case-insensitive comparison of an input key with an ASCII field key: ASCII
// letters fold, and so do the two non-ASCII code points whose simple case
// folding lands on an ASCII letter, U+017F (long s) and U+212A (Kelvin sign).
bool foldEquals(std::string_view input, std::string_view key) {
    // Two indexes, because the lengths may differ on a match: U+017F followed by "ize" is 5 bytes
    // and equals the 4-byte key "size", with i moving by 2 and j by 1 on the first letter.
    std::size_t i = 0, j = 0;
    while (i < input.size()) {
        if (j == key.size()) return false;
        const char k = asciiLower(static_cast<unsigned char>(key[j++]));
        const auto c = static_cast<unsigned char>(input[i]);
        if (c < 0x80) {
            if (asciiLower(c) != k) return false;
            ++i;
        } else if (input.substr(i, 2) == "\xC5\xBF") {
            if (k != 's') return false;
            i += 2;
        } else if (input.substr(i, 3) == "\xE2\x84\xAA") {
            if (k != 'k') return false;
            i += 3;
        } else {
            return false;
        }
    }
    // Input that ran out early is only a prefix: "labe" does not match "label".
    return j == key.size();
}

const Field* findField(std::span<const Field> fields, std::string_view key) {
    // The whole table is tried for an exact match first, so with fields "id" and "ID" the input
    // "ID" reaches the second one. In the folding pass below, table order decides.
    for (const Field& f : fields) {
        if (f.Key == key) return &f;
    }
    for (const Field& f : fields) {
        if (foldEquals(key, f.Key)) return &f;
    }
    return nullptr;
}

const char* kindName(FieldKind kind) {
    switch (kind) {
        case FieldKind::String:
            return "string";
        case FieldKind::Integer:
            return "integer";
        case FieldKind::Boolean:
            return "boolean";
        case FieldKind::Object:
            return "object";
    }
    return "?";
}

std::string syntaxMessage(const boost::system::error_code& ec) {
    using boost::json::error;
    if (ec == error::incomplete) return "unexpected end of input";
    if (ec == error::extra_data) return "unexpected data after the value";
    if (ec == error::syntax) return "syntax error";
    if (ec == error::too_deep) return "nesting too deep";
    if (ec == error::exponent_overflow) return "exponent too large";
    if (ec == error::expected_hex_digit) return "bad \\u escape";
    if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate ||
        ec == error::expected_utf16_escape) {
        return "unpaired surrogate in \\u escape";
    }
    return ec.message();
}

// The SAX handler. It writes straight into the record; members it does not
// know are only counted through, so skipped data costs no allocation. The
// first kind error is kept while parsing goes on, so that malformed input is
// reported as such even when a kind error comes first.
class Handler {
  public:
    // The parser requires these four limits from its handler; the largest size_t leaves sizes
    // bounded by memory alone.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    Handler(std::span<const Field> fields, void* record) : rootFields_(fields), root_(record) {}

    std::optional<Error>& KindError() { return kindError_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (skipping()) return enterSkip();
        // The first object is the root and has no key before it. Without this branch the empty
        // pending_ would make it look like an unknown member and skip it whole.
        if (!started_) {
            started_ = true;
            frames_.push_back({rootFields_, root_, nullptr});
            return true;
        }
        const Field* field = takePending();
        if (field == nullptr) return enterSkip();
        if (field->Kind != FieldKind::Object) {
            kindMismatch("object", field);
            return enterSkip();
        }
        // frames_.back() is still the parent here, so the nested record is located inside it. A
        // repeated object key locates the same record again, so its members merge:
        // {"p":{"x":1},"p":{"y":2}} sets both x and y.
        frames_.push_back({field->Members, field->Locate(frames_.back().record), field});
        return true;
    }

    bool on_object_end(std::size_t, error_code&) {
        if (skipping()) return leaveSkip();
        // Only objects that were not skipped pushed a frame, so pops stay balanced. After a kind
        // error the open frames are left in place and no longer read.
        frames_.pop_back();
        return true;
    }

    bool on_array_begin(error_code&) {
        if (skipping()) return enterSkip();
        if (!started_) {
            started_ = true;
            rootMismatch("array");
            return enterSkip();
        }
        const Field* field = takePending();
        if (field != nullptr) kindMismatch("array", field);
        // No field kind takes an array, so its elements are skipped even when the key is unknown
        // and there is no error.
        return enterSkip();
    }

    bool on_array_end(std::size_t, error_code&) { return leaveSkip(); }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (!skipping()) key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        if (skipping()) return true;
        const Field* field;
        // An empty key_ means the key came in one piece and can be looked up without a copy. That
        // is why key_ must be cleared after a key that came in parts.
        if (key_.empty()) {
            field = findField(frames_.back().fields, {s.data(), s.size()});
        } else {
            key_.append(s.data(), s.size());
            field = findField(frames_.back().fields, key_);
            key_.clear();
        }
        pending_ = field;
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        // pending_ is only looked at here, not taken, since on_string still needs it to find the
        // target. Text that will not be stored is never buffered.
        if (wantsScalar(FieldKind::String)) text_.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        const Field* field = scalarTarget("string", FieldKind::String);
        if (field == nullptr) return true;
        auto& target = *static_cast<std::string*>(field->Locate(frames_.back().record));
        // Cleared first because AppendSanitized appends; otherwise a duplicate key would join both
        // values.
        target.clear();
        if (text_.empty()) {
            utf8::AppendSanitized(target, {s.data(), s.size()});
        } else {
            // The parts are joined before sanitizing, so a multi-byte character split between two
            // of them is judged whole.
            text_.append(s.data(), s.size());
            utf8::AppendSanitized(target, text_);
            text_.clear();
        }
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (wantsScalar(FieldKind::Integer)) text_.append(s.data(), s.size());
        return true;
    }

    // The parser's converted value is ignored and number() reads the digits instead, so one range
    // check covers all three callbacks.
    bool on_int64(int64_t, string_view s, error_code&) { return number(s); }
    bool on_uint64(uint64_t, string_view s, error_code&) { return number(s); }
    bool on_double(double, string_view s, error_code&) { return number(s); }

    bool on_bool(bool b, error_code&) {
        const Field* field = scalarTarget("boolean", FieldKind::Boolean);
        if (field != nullptr) *static_cast<bool*>(field->Locate(frames_.back().record)) = b;
        return true;
    }

    bool on_null(error_code&) {
        if (!started_) started_ = true;
        // Dropping the pending field without writing leaves the member as it was, whatever its
        // kind.
        pending_ = nullptr;
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    struct Frame {
        std::span<const Field> fields;
        void* record;
        const Field* field;  // the member this record sits in; null at the top
    };

    // Counting a kind error as skipping stops further writes to the record and keeps a later
    // mismatch from replacing the first error.
    bool skipping() const { return skipDepth_ > 0 || kindError_.has_value(); }
    bool enterSkip() {
        ++skipDepth_;
        return true;
    }
    bool leaveSkip() {
        // The depth can be 0 here: for {"x":"a"} with an integer x, the error is set outside any
        // skipped container, and the closing brace then arrives with nothing to undo. Without the
        // check the unsigned counter would wrap.
        if (skipDepth_ > 0) --skipDepth_;
        return true;
    }

    const Field* takePending() {
        const Field* field = pending_;
        pending_ = nullptr;
        return field;
    }

    bool wantsScalar(FieldKind kind) const {
        return !skipping() && pending_ != nullptr && pending_->Kind == kind;
    }

    // The field a scalar of `jsonKind` goes into, or null when it is skipped
    // or of the wrong kind (then recorded as the error).
    const Field* scalarTarget(const char* jsonKind, FieldKind kind) {
        if (skipping()) return nullptr;
        // A scalar before any object is the whole document, so there is no field to name in the
        // error.
        if (!started_) {
            started_ = true;
            rootMismatch(jsonKind);
            return nullptr;
        }
        const Field* field = takePending();
        if (field == nullptr) return nullptr;
        if (field->Kind != kind) {
            kindMismatch(jsonKind, field);
            return nullptr;
        }
        return field;
    }

    bool number(string_view last) {
        const Field* field = scalarTarget("number", FieldKind::Integer);
        if (field == nullptr) {
            text_.clear();
            return true;
        }
        text_.append(last.data(), last.size());
        // Any fraction or exponent is refused by its spelling, so 1.0 and 1e3 fail although their
        // values are whole.
        if (text_.find_first_of(".eE") != std::string::npos) {
            kindError_ = MakeError("cannot decode number " + text_ + " into integer field " +
                                   fieldName(field));
        } else {
            int64_t value = 0;
            const auto [end, ec] =
                std::from_chars(text_.data(), text_.data() + text_.size(), value);
            // 9223372036854775807 is the largest value accepted; 9223372036854775808 makes
            // from_chars report a range error.
            if (ec != std::errc() || end != text_.data() + text_.size()) {
                kindError_ = MakeError("number " + text_ + " out of range for integer field " +
                                       fieldName(field));
            } else {
                *static_cast<int64_t*>(field->Locate(frames_.back().record)) = value;
            }
        }
        text_.clear();
        return true;
    }

    // The dotted key path of `field`, quoted, e.g. "runtime_const.vimbra_uuid".
    std::string fieldName(const Field* field) const {
        std::string name = "\"";
        // The root frame has no field and adds nothing; each nested frame adds its key and a dot.
        // This must run while frames_ still ends at the record holding the field.
        for (const Frame& frame : frames_) {
            if (frame.field == nullptr) continue;
            name.append(frame.field->Key);
            name.push_back('.');
        }
        name.append(field->Key);
        name.push_back('"');
        return name;
    }

    void kindMismatch(const char* jsonKind, const Field* field) {
        kindError_ = MakeError(std::string("cannot decode ") + jsonKind + " into " +
                               kindName(field->Kind) + " field " + fieldName(field));
    }

    void rootMismatch(const char* jsonKind) {
        kindError_ = MakeError(std::string("cannot decode ") + jsonKind + " into an object");
    }

    std::span<const Field> rootFields_;
    void* root_;
    std::vector<Frame> frames_;
    // Set by on_key and null for an unknown key; the next value takes it, so it serves one value
    // at most.
    const Field* pending_ = nullptr;
    // Counts the open containers being skipped. With "a" unknown, {"a":{"b":[1]}} goes to 1, then
    // 2, and is back at 0 when the root closes.
    std::size_t skipDepth_ = 0;
    bool started_ = false;
    std::string key_;   // a key that arrived in parts
    std::string text_;  // a string or number of interest that arrived in parts
    std::optional<Error> kindError_;
};

}  // namespace

Result<void> Decode(std::string_view text, std::span<const Field> fields, void* record) {
    try {
        boost::json::parse_options options;
        // Nesting only costs the parser's own explicit stack; skipped members
        // may be deep.
        options.max_depth = 10000;
        // Invalid bytes are replaced when a string is stored, not refused.
        options.allow_invalid_utf8 = true;
        boost::json::basic_parser<Handler> parser(options, fields, record);
        boost::system::error_code ec;
        // Passing false says that no more input follows, so a text cut off as {"x":1 ends in an
        // incomplete error instead of waiting for the rest.
        const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        // write_some stops after the first complete value; whatever is left
        // past it is a second value or garbage.
        if (!ec && used != text.size()) ec = boost::json::error::extra_data;
        if (ec) {
            return MakeError("invalid JSON at offset " + std::to_string(used) + ": " +
                             syntaxMessage(ec));
        }
        // Reached only when the syntax is good: {"x":"a" without its closing brace reports the
        // unexpected end, not the wrong kind of x.
        if (auto& kindError = parser.handler().KindError()) return std::move(*kindError);
        return {};
    } catch (const std::bad_alloc&) {
        return MakeError("out of memory decoding JSON");
    } catch (...) {
        return MakeError("unexpected failure decoding JSON");
    }
}

}  // namespace vimbra_plugin::platform::json
