#pragma once

// A streaming JSON writer whose output is fixed byte for byte: the plugin's
// description is compared as text by its host, so escaping and layout are a
// wire contract rather than a matter of taste.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vimbra_plugin::platform::json {

// Appends `s` as a quoted JSON string. Besides what JSON requires, <, > and &
// become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped (they end
// lines in script), and each byte that is not valid UTF-8 becomes \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Calls must nest as JSON does (a Key before each value inside an object);
// the writer does not check, it writes what it is told.
class Writer {
  public:
    // Compact form: no white space at all.
    Writer() = default;
    // Indented form: every member or element starts a new line, which begins
    // with `prefix` and one `indent` per nesting level. The first line gets
    // neither, and no line break follows the last bracket.
    Writer(std::string_view prefix, std::string_view indent);

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    // Inside an object, each value is preceded by its key.
    void Key(std::string_view key);

    void String(std::string_view value);
    void Int(int64_t value);
    void Bool(bool value);
    void Null();

    const std::string& Text() const& { return out_; }
    std::string Take() && { return std::move(out_); }

  private:
    struct Level {
        bool isObject;
        bool empty = true;
    };

    // Separator and line break before a new member or element.
    void beforeItem();
    // Separator before a value: none after a key.
    void beforeValue();
    void newline(std::size_t depth);
    void close(char bracket);

    std::string out_;
    std::vector<Level> levels_;
    std::string prefix_;
    std::string indent_;
    bool indented_ = false;
    bool afterKey_ = false;
};

}  // namespace vimbra_plugin::platform::json
