/*
 * Builds JSON text by appending to one string, with a stack of open containers and an after-key
 * flag deciding what punctuation goes between items. Values pass through beforeValue, which either
 * uses up the flag set by Key or falls through to beforeItem for the comma and line break. Strings
 * and keys are escaped on the way by AppendQuoted, which needs no writer state. Begin and end
 * calls have to balance, since the depth of the stack also sets the indentation.
 */
#include "vimbra_plugin/platform/json/writer.hpp"

#include <array>
#include <charconv>

#include "vimbra_plugin/platform/core/internal/hex.hpp"
#include "vimbra_plugin/platform/json/utf8.hpp"

namespace vimbra_plugin::platform::json {

namespace {

// Bytes below 0x80 that go out as they are.
constexpr std::array<bool, 128> safeAscii = [] {
    // Starts all false, so control bytes below 0x20 stay unsafe without being listed; 0x7F counts
    // as safe.
    std::array<bool, 128> safe{};
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe['"'] = safe['\\'] = safe['<'] = safe['>'] = safe['&'] = false;
    return safe;
}();

// Writes exactly four hex digits, so `code` must not exceed 0xFFFF; the callers pass at most
// 0x2029.
void appendUnicodeEscape(std::string& out, unsigned code) {
    const char buf[6] = {'\\',
                         'u',
                         hex::lowerDigits[(code >> 12) & 0xF],
                         hex::lowerDigits[(code >> 8) & 0xF],
                         hex::lowerDigits[(code >> 4) & 0xF],
                         hex::lowerDigits[code & 0xF]};
    out.append(buf, sizeof buf);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the stretch not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (safeAscii[b]) {
                ++i;
                continue;
            }
            out.append(s.substr(run, i - run));
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    appendUnicodeEscape(out, b);
                    break;
            }
            run = ++i;
            continue;
        }
        const std::size_t len = utf8::SequenceLength(s, i);
        if (len == 0) {
            out.append(s.substr(run, i - run));
            out.append("\\ufffd");
            run = ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            out.append(s.substr(run, i - run));
            // The low bit of the last byte picks the code point: A8 gives 0x2028, A9 gives 0x2029.
            appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
            run = i += 3;
            continue;
        }
        i += len;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

Writer::Writer(std::string_view prefix, std::string_view indent)
    : prefix_(prefix), indent_(indent), indented_(true) {}

void Writer::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(prefix_);
    for (std::size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void Writer::beforeItem() {
    // A top-level value has no enclosing container, hence no comma or line break.
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (indented_) newline(levels_.size());
}

void Writer::beforeValue() {
    // Key has already written the separator for this member, so its value must not add another.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    beforeItem();
}

void Writer::Key(std::string_view key) {
    beforeItem();
    AppendQuoted(out_, key);
    out_.append(indented_ ? ": " : ":");
    afterKey_ = true;
}

void Writer::BeginObject() {
    beforeValue();
    out_.push_back('{');
    levels_.push_back({true});
}

void Writer::BeginArray() {
    beforeValue();
    out_.push_back('[');
    levels_.push_back({false});
}

// Needs an open level, because back() on an empty stack is undefined.
void Writer::close(char bracket) {
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    // Runs after the pop, so the bracket lines up with the parent's depth; an empty container
    // stays on one line as [] or {}.
    if (indented_ && !empty) newline(levels_.size());
    out_.push_back(bracket);
}

void Writer::EndObject() {
    close('}');
}
void Writer::EndArray() {
    close(']');
}

void Writer::String(std::string_view value) {
    beforeValue();
    AppendQuoted(out_, value);
}

void Writer::Int(int64_t value) {
    beforeValue();
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always
    // fits.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
}

void Writer::Bool(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
}

void Writer::Null() {
    beforeValue();
    out_.append("null");
}

}  // namespace vimbra_plugin::platform::json
