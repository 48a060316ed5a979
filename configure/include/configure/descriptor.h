#pragma once
// Record descriptors: what the settings library knows of a settings record.
//
// C++ has no reflection, so every record that the settings library fills
// declares, beside itself, a specialisation of configure::Descriptor<T> with a
// static Get() that returns the record's RecordDescriptor: the record type's
// name and its fields in declaration order, one line per field (member, name,
// tag text). The field's kind is worked out from the member's type:
//
//   bool                          -> Kind::Boolean
//   std::int16_t / int32_t / int64_t -> Kind::Int16 / Int32 / Int64
//   std::string                   -> Kind::Text
//   a type with a Descriptor<>    -> Kind::Record (a nested record, held by value)
//   anything else                 -> Kind::Other (unsigned, floating point,
//                                    lists, 8-bit integers, pointers ...)
//
// Example, in the header that declares the record:
//
//   namespace logging {
//   struct Configuration {
//     std::string LogLevel;
//     std::int32_t MaxSize = 0;
//     bool Compress = false;
//   };
//   }  // namespace logging
//
//   template <>
//   struct configure::Descriptor<logging::Configuration> {
//     static const configure::RecordDescriptor& Get() {
//       using C = logging::Configuration;
//       static const configure::RecordDescriptor d = configure::MakeRecord<C>(
//           "Configuration",
//           {
//               configure::Field<&C::LogLevel>("LogLevel", R"(valid:"notAStringValidator" default:"error")"),
//               configure::Field<&C::MaxSize>("MaxSize", R"(valid:"notANumberValidator" default:"5")"),
//               configure::Field<&C::Compress>("Compress", R"(default:"true")"),
//           });
//       return d;
//     }
//   };
//
// Adding a field to a record is one more Field(...) line. Descriptors are
// immutable once built and may be read from any thread; Get() builds its
// descriptor on first use (a function-local static).
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace configure {

enum class Kind { Boolean, Int16, Int32, Int64, Text, Record, Other };

// Text form of a kind, for messages and tests ("bool", "int32", ...).
constexpr std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Boolean: return "bool";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Text: return "string";
    case Kind::Record: return "struct";
    case Kind::Other: return "other";
  }
  return "other";
}

// Specialise for every settings record: static const RecordDescriptor& Get().
template <typename T>
struct Descriptor;

template <typename T>
concept Described = requires {
  { Descriptor<T>::Get() };
};

struct RecordDescriptor;

struct FieldDescriptor {
  std::string Name;  // the field's name, e.g. "ServicePort"
  Kind FieldKind = Kind::Other;
  std::string Tag;   // the tag text, e.g. valid:"notANumberValidator" default:"9095"
  // Writable access: given the address of a record of the owning type,
  // returns the address of this field's storage inside it.
  void* (*Access)(void* record) = nullptr;
  // For Kind::Record: the nested record's descriptor; null otherwise.
  const RecordDescriptor* (*Nested)() = nullptr;

  void* Of(void* record) const { return Access ? Access(record) : nullptr; }
};

struct RecordDescriptor {
  std::string TypeName;  // the record type's name, e.g. "ApplicationConfiguration"
  std::vector<FieldDescriptor> Fields;  // in declaration order
};

namespace detail {

template <typename M>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<M, bool>) {
    return Kind::Boolean;
  } else if constexpr (std::is_same_v<M, std::int16_t>) {
    return Kind::Int16;
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return Kind::Int32;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return Kind::Int64;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Kind::Text;
  } else if constexpr (Described<M>) {
    return Kind::Record;
  } else {
    return Kind::Other;
  }
}

template <typename M>
const RecordDescriptor* NestedOf() {
  return &Descriptor<M>::Get();
}

}  // namespace detail

template <typename P>
struct MemberTraits;
template <typename R, typename M>
struct MemberTraits<M R::*> {
  using Record = R;
  using Member = M;
};

// A field descriptor for the data member Member (a pointer to member, e.g.
// &Config::Port), with the field's name and its tag text.
template <auto Member>
FieldDescriptor Field(std::string name, std::string tag) {
  using R = typename MemberTraits<decltype(Member)>::Record;
  using M = typename MemberTraits<decltype(Member)>::Member;
  FieldDescriptor f;
  f.Name = std::move(name);
  f.FieldKind = detail::KindOf<M>();
  f.Tag = std::move(tag);
  f.Access = [](void* record) -> void* { return &(static_cast<R*>(record)->*Member); };
  if constexpr (detail::KindOf<M>() == Kind::Record) f.Nested = &detail::NestedOf<M>;
  return f;
}

// A record descriptor for R with its type name and fields in declaration order.
template <typename R>
RecordDescriptor MakeRecord(std::string typeName, std::vector<FieldDescriptor> fields) {
  return RecordDescriptor{std::move(typeName), std::move(fields)};
}

// A typed, writable reference with its kind: what the settings library is
// handed for a whole record or for one field. Ptr is null for "no reference".
struct Ref {
  void* Ptr = nullptr;
  Kind RefKind = Kind::Other;
  const RecordDescriptor* Record = nullptr;  // for Kind::Record

  bool IsNull() const { return Ptr == nullptr; }
};

// A reference to any value whose kind the library knows.
template <typename T>
Ref RefTo(T* value) {
  Ref r;
  r.Ptr = value;
  r.RefKind = detail::KindOf<T>();
  if constexpr (detail::KindOf<T>() == Kind::Record) r.Record = &Descriptor<T>::Get();
  return r;
}

}  // namespace configure
