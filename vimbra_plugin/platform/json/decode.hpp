#pragma once

// Strict decoding of one JSON object into a plain record, driven by a table
// of the record's fields, so record types state their keys and nothing else.
//
//   constexpr json::Field pointFields[] = {
//       json::MakeField<&Point::X>("x"),
//       json::MakeField<&Point::Label>("label"),
//   };
//   Result<void> r = json::DecodeInto(text, pointFields, point);
//
// Matching follows the lenient habits of mature decoders: a key matches its
// field exactly or, failing that, ignoring case; unknown members are skipped
// at any depth; null leaves a field as it was; a later duplicate wins.
// Kinds are strict: a value of the wrong JSON kind, or a number that is not
// a plain integer in signed 64-bit range for an integer field, is an error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vimbra_plugin/platform/core/result.hpp"

namespace vimbra_plugin::platform::json {

enum class FieldKind { String, Integer, Boolean, Object };

struct Field {
    std::string_view Key;  // ASCII
    FieldKind Kind;
    // The member inside a record of the table's type.
    void* (*Locate)(void* record);
    // For FieldKind::Object: the fields of the nested record.
    std::span<const Field> Members;
};

namespace detail {

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
    using Class = C;
    using Type = M;
};

}  // namespace detail

// A field for the data member `Member`: std::string, int64_t, bool, or a
// nested record whose fields are `members`.
template <auto Member>
constexpr Field MakeField(std::string_view key, std::span<const Field> members = {}) {
    using Traits = detail::MemberOf<decltype(Member)>;
    using Class = typename Traits::Class;
    using Type = typename Traits::Type;
    FieldKind kind;
    if constexpr (std::is_same_v<Type, std::string>) {
        kind = FieldKind::String;
    } else if constexpr (std::is_same_v<Type, int64_t>) {
        kind = FieldKind::Integer;
    } else if constexpr (std::is_same_v<Type, bool>) {
        kind = FieldKind::Boolean;
    } else {
        static_assert(std::is_class_v<Type>, "unsupported field type");
        kind = FieldKind::Object;
    }
    return Field{key, kind,
                 [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member); },
                 members};
}

// Decodes `text`, which must hold exactly one JSON value, into `record`
// described by `fields`. A top-level null changes nothing. On error the record
// may be partly written; callers discard it.
Result<void> Decode(std::string_view text, std::span<const Field> fields, void* record);

template <class T>
Result<void> DecodeInto(std::string_view text, std::span<const Field> fields, T& record) {
    return Decode(text, fields, &record);
}

}  // namespace vimbra_plugin::platform::json
