/*
 * Parses HOCON-style configuration text into a tree of Nodes, resolves its ${...} substitutions
 * and wraps the tree in a Document that is read by dotted key. ParseFile and ParseString both go
 * through ParseText. Parser reads the text once, top-down. It turns any value that still depends
 * on a substitution into an Unresolved node, which holds the pieces as written and the value it
 * replaces. A Context is shared with the parsers for included files and carries include counts, a
 * byte budget and the stack of objects being filled. Resolver then walks from the root, computes
 * each Unresolved node once and caches the result, which GetString follows. Every error is thrown
 * as ParseError and turned into an errors::Error with file:line:col only in ParseText.
 */
#include "hocon/hocon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "posixfd/posixfd.h"
#include "utf8/utf8.h"

namespace hocon {
namespace detail {

using NodePtr = std::shared_ptr<Node>;
using Path = std::vector<std::string>;

struct Pos {
  std::shared_ptr<const std::string> file;
  int line = 1;
  int col = 1;
};

// Thrown by Fail and caught only in ParseText, which formats it with Where.
struct ParseError {
  Pos pos;
  std::string what;
};

// Unresolved marks a value that still holds a substitution, or a merge that must wait for one. The
// Resolver computes its result, and parents that reach it through Resolve store the result in its
// place.
enum class Type { Null, Text, Object, Array, Unresolved };

// One piece of a value as written: a simple value, the blanks between two
// pieces, a substitution, or an object/array (possibly still unresolved).
struct Part {
  enum class K { Literal, Whitespace, Subst, Complex } k = K::Literal;
  std::string text;     // Literal, Whitespace
  bool unquoted = false;  // Literal: written without quotes (null/true stay words)
  Path path;            // Subst: absolute path (an included file's prefix in front)
  Path relPath;         // Subst: the path as written, tried when `path` finds nothing
  std::string envName;  // Subst: the path as written, for the environment
  bool optional = false;
  NodePtr node;  // Complex
  Pos pos;
};

// One value in the tree, shared by pointer. Merge and the array concatenation in Combine copy
// pointers to children, so one node can sit under several parents.
struct Node {
  Type type = Type::Null;
  std::string text;                       // Text
  std::map<std::string, NodePtr> members;  // Object
  std::vector<NodePtr> items;             // Array
  // One more than the tallest child, counting members, items, part nodes and previous. SetHeight
  // keeps it at most 2 * kMaxDepth, which bounds recursion over the tree.
  int height = 1;

  // Unresolved: the pieces of the value, and the value it replaces (for
  // ${?x} that finds nothing, and for objects that merge with it).
  std::vector<Part> parts;
  NodePtr previous;
  Pos pos;

  // Used by Unresolved nodes to cache their result, and by objects and arrays so a node shared
  // between parents is walked once and a loop is reported as a cycle.
  enum class State { Pending, Resolving, Done } state = State::Pending;
  NodePtr result;  // Unresolved and Done: the value; null when it removes the field
};

namespace {

// Bounds the recursion of the Resolver. This is separate from the nesting limit enforced while
// parsing.
constexpr int kMaxResolveDepth = 256;
// 1 << 20 is 1048576 items. The limit applies to each array as it is parsed and to the result of
// concatenating arrays.
constexpr std::size_t kMaxArrayItems = 1u << 20;

[[noreturn]] void Fail(const Pos& pos, std::string what) { throw ParseError{pos, std::move(what)}; }

// Lowercases the first letter of the strerror text so it reads well after "open x: ". The letter
// is left alone when the second letter is also uppercase, as in an acronym. For example, "No such
// file or directory" becomes "no such file or directory".
std::string OsReason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int HeightOf(const NodePtr& n) { return n ? n->height : 0; }

// Recomputes the height from direct children only, so each child's height must already be current.
// Fails once the height exceeds twice kMaxDepth.
void SetHeight(Node& n, const Pos& pos) {
  int h = 0;
  for (const auto& [k, v] : n.members) h = std::max(h, HeightOf(v));
  for (const auto& v : n.items) h = std::max(h, HeightOf(v));
  for (const auto& p : n.parts) h = std::max(h, HeightOf(p.node));
  h = std::max(h, HeightOf(n.previous));
  n.height = h + 1;
  if (n.height > 2 * kMaxDepth) Fail(pos, "nesting too deep");
}

NodePtr MakeText(std::string text) {
  auto n = std::make_shared<Node>();
  n->type = Type::Text;
  n->text = std::move(text);
  return n;
}

NodePtr MakeObject() {
  auto n = std::make_shared<Node>();
  n->type = Type::Object;
  return n;
}

// The later value `later` over the earlier `earlier`: two objects merge, an
// object over an unresolved value merges once that is resolved, anything else
// replaces. Neither argument is changed unless only the parent's slot holds
// `earlier`: a field set to its own earlier value (e = ${e}) shares nodes
// between the two, and changing a shared node could make it its own
// `previous`.
NodePtr Merge(const NodePtr& earlier, const NodePtr& later, const Pos& pos) {
  // A first assignment has no earlier value. Merging a node with itself also changes nothing.
  if (!earlier || earlier == later) return later;
  if (later->type == Type::Object && earlier->type == Type::Object) {
    // A use count of one means only the parent's map holds this object. Pending means the Resolver
    // has not started on it.
    if (earlier.use_count() == 1 && earlier->state == Node::State::Pending) {
      // Only the parent's slot holds the earlier object: merge in place, so
      // many dotted keys under one object stay linear.
      for (const auto& [k, v] : later->members) {
        auto it = earlier->members.find(k);
        if (it == earlier->members.end()) {
          earlier->members.emplace(k, v);
        } else {
          // Keys present on both sides merge recursively, so a { b = 1 } followed by a { c = 2 }
          // keeps both b and c.
          it->second = Merge(it->second, v, pos);
        }
      }
      // Takes the larger of the two heights instead of rescanning every member, which keeps this
      // path linear.
      earlier->height = std::max(earlier->height, later->height);
      if (earlier->height > 2 * kMaxDepth) Fail(pos, "nesting too deep");
      return earlier;
    }
    // Copy path: a new object with a shallow copy of the member map. Child nodes stay shared, and
    // only keys that clash are merged into new nodes.
    auto n = MakeObject();
    n->members = earlier->members;
    for (const auto& [k, v] : later->members) {
      auto it = n->members.find(k);
      n->members[k] = it == n->members.end() ? v : Merge(it->second, v, pos);
    }
    SetHeight(*n, pos);
    return n;
  }
  // An object over a value not yet known, or an Unresolved later value that already has its own
  // previous. Wrapping it in a new Unresolved node with one Complex part keeps both chains intact,
  // and the Resolver merges them once both are resolved.
  if ((later->type == Type::Object && earlier->type == Type::Unresolved) ||
      (later->type == Type::Unresolved && later->previous)) {
    auto n = std::make_shared<Node>();
    n->type = Type::Unresolved;
    Part p;
    p.k = Part::K::Complex;
    p.node = later;
    p.pos = pos;
    n->parts.push_back(std::move(p));
    n->previous = earlier;
    n->pos = pos;
    SetHeight(*n, pos);
    return n;
  }
  if (later->type == Type::Unresolved) {
    // Copies the node rather than setting previous on it, because `later` may be shared.
    auto n = std::make_shared<Node>(*later);
    n->previous = earlier;
    SetHeight(*n, pos);
    return n;
  }
  // Any other pair: the later value replaces the earlier one. For example, a = 1 then a = {x: 1}
  // gives the object, and a = {x: 1} then a = 1 gives 1.
  return later;
}

// Combines the resolved pieces of one value. Each item is a node (null for a
// piece that resolved to nothing) or a blank run (Whitespace literal).
struct Piece {
  NodePtr node;       // null with isBlank false: a piece that vanished
  std::string blank;  // blanks between pieces
  bool isBlank = false;
  bool unquotedWord = false;  // an unquoted literal (so "null" is null when alone)
};

// Builds one value from the resolved pieces. Blanks before the first solid piece and after the
// last are dropped. Blanks around a vanished piece are both kept: "a ${?x} b" with x missing gives
// "a  b" with two spaces. Returns null when every piece vanished.
NodePtr Combine(const std::vector<Piece>& pieces, const Pos& pos) {
  std::vector<const Piece*> solid;
  for (const auto& p : pieces)
    if (!p.isBlank && p.node) solid.push_back(&p);
  if (solid.empty()) return nullptr;
  if (solid.size() == 1) {
    const Piece& p = *solid[0];
    // Only an unquoted lone null becomes Null. "null" written in quotes stays text.
    if (p.unquotedWord && p.node->type == Type::Text && p.node->text == "null") {
      auto n = std::make_shared<Node>();
      n->type = Type::Null;
      return n;
    }
    return p.node;
  }
  bool allObjects = true, allArrays = true, anyComplex = false;
  for (const Piece* p : solid) {
    allObjects = allObjects && p->node->type == Type::Object;
    allArrays = allArrays && p->node->type == Type::Array;
    anyComplex = anyComplex || p->node->type == Type::Object || p->node->type == Type::Array;
  }
  // Objects are merged left to right, so later keys win.
  if (allObjects) {
    NodePtr acc = solid[0]->node;
    for (size_t i = 1; i < solid.size(); ++i) acc = Merge(acc, solid[i]->node, pos);
    return acc;
  }
  // Arrays are concatenated in order, with the total still capped by kMaxArrayItems.
  if (allArrays) {
    auto n = std::make_shared<Node>();
    n->type = Type::Array;
    for (const Piece* p : solid) {
      if (n->items.size() + p->node->items.size() > kMaxArrayItems) Fail(pos, "array too large");
      n->items.insert(n->items.end(), p->node->items.begin(), p->node->items.end());
    }
    SetHeight(*n, pos);
    return n;
  }
  // Any mix that includes an object or array, such as [1] foo or {a:1} [2], is rejected.
  if (anyComplex) Fail(pos, "cannot concatenate an object or an array with a simple value");
  std::string text;
  bool started = false;
  std::string pendingBlank;
  for (const auto& p : pieces) {
    if (p.isBlank) {
      if (started) pendingBlank += p.blank;
      continue;
    }
    if (!p.node) continue;
    text += pendingBlank;
    pendingBlank.clear();
    // A Null piece inside a text concatenation is written back as the word null.
    text += p.node->type == Type::Null ? std::string("null") : p.node->text;
    started = true;
    if (text.size() > kMaxFileBytes) Fail(pos, "value too large");
  }
  return MakeText(std::move(text));
}

// ---------------------------------------------------------------------------

struct Frame {
  // The absolute path of an object whose body is being parsed. The raw pointer stays valid while
  // ParseObjectBody holds the object.
  Path path;  // absolute path of the object being filled
  Node* obj;
};

// Shared by the main parser and every include parser. frames is the stack used by LookupSoFar.
// includes counts every included file against kMaxIncludes. includeDepth is the current nesting,
// limited to 8. totalBytes sums the main text and every included file against kMaxFileBytes.
struct Context {
  std::vector<Frame> frames;
  int includes = 0;
  int includeDepth = 0;
  std::size_t totalBytes = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Characters that end an unquoted value token.
bool EndsValueToken(char c) {
  return IsBlank(c) || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F || c == '\n' || std::strchr("$\"{}[]=,#\\", c) != nullptr;
}
// Characters that end an unquoted key token.
bool EndsKeyToken(char c) {
  return IsBlank(c) || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F || c == '\n' || std::strchr("$\"{}[]:=,+#`^?!@*&\\.", c) != nullptr;
}

// Renders a byte for error text. A line feed is named, other control bytes are shown in hex (a tab
// gives "byte 0x09"), and anything else is quoted.
std::string Describe(char c) {
  if (c == '\n') return "line feed";
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return std::string("byte ") + hex;
  }
  std::string s = "'";
  s += c;
  s += "'";
  return s;
}

std::string JoinPath(const Path& p) {
  std::string s;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) s += '.';
    s += p[i];
  }
  return s;
}

// Reads a whole file, at most kMaxFileBytes + 1 bytes. On failure returns
// nullopt with `err` set; a file that is too large gives its start and EFBIG.
std::optional<std::string> ReadWholeFile(const std::string& path, int& err) {
  posixfd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  err = 0;
  for (;;) {
    const ssize_t n = posixfd::Read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileBytes) {
      err = EFBIG;
      break;
    }
  }
  return data;
}

// Recursive-descent parser over a string_view, which must outlive the parser. i_ is the byte index
// and pos_ is the matching line and column. It builds Nodes directly, folding values that are
// fully known at once and leaving the rest Unresolved.
class Parser {
 public:
  Parser(Context& ctx, std::string_view text, std::shared_ptr<const std::string> file,
         std::string baseDir, Path prefix)
      : ctx_(ctx), s_(text), baseDir_(std::move(baseDir)), prefix_(std::move(prefix)) {
    pos_.file = std::move(file);
  }

  // The whole document: an object (braces optional) or an array.
  NodePtr ParseRoot(bool allowArray) {
    if (s_.size() > kMaxFileBytes) Fail(pos_, "file too large (more than " + std::to_string(kMaxFileBytes) + " bytes)");
    // Skips a UTF-8 byte order mark so it is not read as the start of a key.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") Advance(3);
    SkipAll();
    NodePtr root;
    if (Peek() == '[') {
      if (!allowArray) Fail(pos_, "an included file must hold an object");
      root = ParseArray(prefix_, 0);
    } else {
      root = MakeObject();
      bool braced = Peek() == '{';
      if (braced) Advance(1);
      ParseObjectBody(root, prefix_, braced, 1);
    }
    SkipAll();
    if (!AtEnd()) Fail(pos_, "unexpected " + Describe(Peek()) + " after the end of the document");
    return root;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool LookingAt(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  // Stops at the end of the text. A line feed resets the column. Bytes of the form 10xxxxxx do not
  // move the column, so the two bytes of "é" advance it by one.
  void Advance(size_t n) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') {
        ++pos_.line;
        pos_.col = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++pos_.col;
      }
    }
  }

  bool AtCommentStart() const { return Peek() == '#' || LookingAt("//"); }

  void SkipComment() {
    while (!AtEnd() && Peek() != '\n') Advance(1);
  }

  // Blanks and comments on the current line.
  void SkipInline() {
    for (;;) {
      if (IsBlank(Peek())) {
        Advance(1);
      } else if (AtCommentStart()) {
        SkipComment();
      } else {
        return;
      }
    }
  }

  // Blanks, comments and line feeds.
  void SkipAll() {
    for (;;) {
      SkipInline();
      if (Peek() == '\n') {
        Advance(1);
      } else {
        return;
      }
    }
  }

  void CheckDepth(const Path& path, int depth) { CheckDepth(path, depth, pos_); }
  // Counts the key path plus the nesting depth, so a dotted key like a.b.c adds three levels just
  // as three nested braces would.
  void CheckDepth(const Path& path, int depth, const Pos& at) {
    if (static_cast<int>(path.size()) + depth > kMaxDepth)
      Fail(at, "nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)");
  }

  // Pushes a frame first, so substitutions in this body can see members already set in it. Pops it
  // before computing the height.
  void ParseObjectBody(const NodePtr& obj, const Path& path, bool braced, int depth) {
    Pos open = pos_;
    ctx_.frames.push_back(Frame{path, obj.get()});
    for (;;) {
      SkipAll();
      if (AtEnd()) {
        if (braced) Fail(pos_, "end of file inside an object (opened at line " + std::to_string(open.line) + ")");
        break;
      }
      if (Peek() == '}') {
        if (!braced) Fail(pos_, "unexpected '}'");
        Advance(1);
        break;
      }
      // An include line merges a file into this object. Anything else is a key and value.
      if (IsIncludeHere()) {
        ParseInclude(obj, path);
      } else {
        ParseMember(obj, path, depth);
      }
      SkipInline();
      // After each member there must be a comma, a line feed, the end of the text or the closing
      // brace. A second comma right after one is rejected, even across blank lines.
      if (Peek() == ',') {
        Advance(1);
        SkipAll();
        if (Peek() == ',') Fail(pos_, "unexpected ','");
      } else if (Peek() == '\n' || AtEnd() || (braced && Peek() == '}')) {
        // next member, end of file or end of object
      } else {
        Fail(pos_, "expected ',' or a line feed after a value, found " + Describe(Peek()));
      }
    }
    ctx_.frames.pop_back();
    SetHeight(*obj, pos_);
  }

  // "include" counts as a directive only when a blank and then a quoted name or one of the
  // bracketed forms follows. Otherwise it is an ordinary key, so include = 5 sets a field.
  bool IsIncludeHere() const {
    if (!LookingAt("include")) return false;
    size_t j = i_ + 7;
    if (j >= s_.size() || !IsBlank(s_[j])) return false;
    while (j < s_.size() && IsBlank(s_[j])) ++j;
    std::string_view rest = s_.substr(j);
    return rest.starts_with("\"") || rest.starts_with("file(") || rest.starts_with("required(") ||
           rest.starts_with("url(") || rest.starts_with("classpath(");
  }

  void Expect(char c) {
    if (Peek() != c) Fail(pos_, std::string("expected '") + c + "', found " + (AtEnd() ? "end of file" : Describe(Peek())));
    Advance(1);
  }

  // closers counts the wrappers that were opened, so required(file("x")) needs two ')'.
  void ParseInclude(const NodePtr& obj, const Path& path) {
    Pos at = pos_;
    Advance(7);
    SkipInline();
    bool required = false;
    int closers = 0;
    if (LookingAt("required(")) {
      required = true;
      Advance(9);
      ++closers;
      SkipInline();
    }
    if (LookingAt("url(") || LookingAt("classpath(")) Fail(pos_, "only file includes are supported");
    if (LookingAt("file(")) {
      Advance(5);
      ++closers;
      SkipInline();
    }
    if (Peek() != '"') Fail(pos_, "expected a quoted file name after include");
    std::string name = ParseQuoted();
    for (int k = 0; k < closers; ++k) {
      SkipInline();
      Expect(')');
    }

    // Allows at most 8 nested levels and kMaxIncludes files in total. The nesting limit stops a
    // file that includes itself.
    if (ctx_.includeDepth >= 8 || ctx_.includes >= kMaxIncludes) Fail(at, "too many nested or repeated includes");
    std::filesystem::path target(name);
    // A relative name is taken from the including file's directory, not the process's working
    // directory.
    if (target.is_relative()) target = std::filesystem::path(baseDir_) / target;
    int err = 0;
    auto data = ReadWholeFile(target.string(), err);
    if (!data) {
      // A missing file is skipped silently unless required(...) was used. Any other failure is an
      // error.
      if (err == ENOENT && !required) return;
      Fail(at, "include " + target.string() + ": " + OsReason(err));
    }
    if (err == EFBIG) Fail(at, "include " + target.string() + ": file too large");
    ctx_.totalBytes += data->size();
    if (ctx_.totalBytes > kMaxFileBytes) Fail(at, "included files too large");
    ++ctx_.includes;
    ++ctx_.includeDepth;
    // The include parser gets this object's path as its prefix, so its substitutions are first
    // looked up below the include point. It shares ctx_, so the limits span the whole tree.
    Parser sub(ctx_, *data, std::make_shared<const std::string>(target.string()),
               target.parent_path().string(), path);
    NodePtr inc = sub.ParseRoot(false);
    --ctx_.includeDepth;
    // The included members merge into this object just like repeated keys, with the later value
    // winning on a clash.
    for (const auto& [k, v] : inc->members) {
      auto it = obj->members.find(k);
      obj->members[k] = it == obj->members.end() ? v : Merge(it->second, v, at);
    }
  }

  // Reads a string with JSON-style escapes and returns the decoded text. A raw tab is allowed, but
  // a raw line feed or other control byte is not.
  std::string ParseQuoted() {
    Pos start = pos_;
    Advance(1);  // opening quote
    std::string out;
    for (;;) {
      if (AtEnd() || Peek() == '\n') Fail(start, "unterminated quoted string");
      char c = Peek();
      if (c == '"') {
        Advance(1);
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') Fail(pos_, "control character in a quoted string");
      if (c != '\\') {
        out += c;
        Advance(1);
        continue;
      }
      Pos esc = pos_;
      Advance(1);
      char e = Peek();
      Advance(1);
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = ParseHex4(esc);
          if (cp >= 0xD800 && cp <= 0xDBFF && LookingAt("\\u")) {
            Advance(2);
            unsigned lo = ParseHex4(esc);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              utf8::Append(out, 0xFFFD);
              cp = lo;
            }
          }
          // An unpaired surrogate of either half is written as U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          utf8::Append(out, cp);
          break;
        }
        default:
          Fail(esc, "invalid escape in a quoted string");
      }
    }
  }

  // Reads exactly four hex digits, in either case. esc is the position of the backslash, used for
  // error reports.
  unsigned ParseHex4(const Pos& esc) {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = Peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else Fail(esc, "invalid \\u escape in a quoted string");
      v = v * 16 + d;
      Advance(1);
    }
    return v;
  }

  // Raw text with no escapes, which may span lines. Extra quotes before the closing three belong
  // to the content, so """a"""" gives a".
  std::string ParseTripleQuoted() {
    Pos start = pos_;
    Advance(3);
    size_t close = s_.find("\"\"\"", i_);
    if (close == std::string_view::npos) Fail(start, "unterminated triple-quoted string");
    while (close + 3 < s_.size() && s_[close + 3] == '"') ++close;
    std::string out(s_.substr(i_, close - i_));
    Advance(close - i_ + 3);
    return out;
  }

  // A key (also the path inside ${...}): quoted and unquoted pieces, split at
  // the dots outside quotes. Stops before the separator.
  Path ParseKey(bool inSubst) {
    Pos start = pos_;
    Path segs;
    std::string cur;
    bool curHas = false;  // the current segment has seen a piece
    std::string pendingBlank;
    for (;;) {
      char c = Peek();
      if (c == '"') {
        if (LookingAt("\"\"\"")) Fail(pos_, "a key cannot be a triple-quoted string");
        cur += pendingBlank;
        pendingBlank.clear();
        cur += ParseQuoted();
        curHas = true;
      } else if (c == '.') {
        // Catches a leading dot, two dots in a row, and a blank just before a dot.
        if (!curHas || !pendingBlank.empty()) Fail(pos_, "empty key segment");
        segs.push_back(std::move(cur));
        cur.clear();
        curHas = false;
        Advance(1);
      } else if (IsBlank(c) && !inSubst) {
        size_t j = i_;
        while (j < s_.size() && IsBlank(s_[j])) ++j;
        char n = j < s_.size() ? s_[j] : '\0';
        // Blanks are kept only if more key follows. Blanks followed by a separator or '{' end the
        // key.
        if (n == '"' || (n != '\0' && !EndsKeyToken(n))) {
          pendingBlank.assign(s_.substr(i_, j - i_));
          Advance(j - i_);
          // Blanks at the start of a segment, such as after a dot in a. b, are dropped.
          if (!curHas) pendingBlank.clear();
        } else {
          break;
        }
      } else if (c != '\0' && !EndsKeyToken(c) && !(c == '/' && LookingAt("//"))) {
        cur += pendingBlank;
        pendingBlank.clear();
        while (!AtEnd() && !EndsKeyToken(Peek()) && !LookingAt("//")) {
          cur += Peek();
          Advance(1);
        }
        curHas = true;
      } else {
        break;
      }
    }
    // A trailing dot, as in a., leaves the last segment empty.
    if (!curHas) {
      if (segs.empty()) Fail(start, AtEnd() ? "expected a key, found end of file" : "expected a key, found " + Describe(Peek()));
      Fail(pos_, "empty key segment");
    }
    segs.push_back(std::move(cur));
    return segs;
  }

  void ParseMember(const NodePtr& obj, const Path& path, int depth) {
    Pos at = pos_;
    Path key = ParseKey(false);
    SkipInline();
    bool append = false;
    // A '{' right after the key stands in for the separator, as in a { b = 1 }.
    if (Peek() == ':' || Peek() == '=') {
      Advance(1);
    } else if (LookingAt("+=")) {
      Advance(2);
      append = true;
    } else if (Peek() != '{') {
      Fail(pos_, "expected ':', '=' or '{' after the key \"" + JoinPath(key) + "\", found " +
                     (AtEnd() ? "end of file" : Describe(Peek())));
    }
    SkipAll();
    Path full = path;
    full.insert(full.end(), key.begin(), key.end());
    CheckDepth(full, depth, at);

    NodePtr value;
    // a += v is built as an optional self-reference followed by a one-item array, so concatenation
    // appends. With a = [1] already set, Build finds [1] and the result is [1, 2] for a += 2. If a
    // is unset, the reference vanishes and the result is [2].
    if (append) {
      // a += v is a = ${?a} [v]
      Pos vpos = pos_;
      auto arr = std::make_shared<Node>();
      arr->type = Type::Array;
      NodePtr item = ParseValue(full, depth + 1);
      if (item) arr->items.push_back(item);
      SetHeight(*arr, vpos);
      std::vector<Part> parts(2);
      parts[0].k = Part::K::Subst;
      parts[0].path = full;
      parts[0].envName = JoinPath(full);
      parts[0].relPath = full;
      parts[0].optional = true;
      parts[0].pos = vpos;
      parts[1].k = Part::K::Complex;
      parts[1].node = arr;
      parts[1].pos = vpos;
      value = Build(std::move(parts), full, vpos);
    } else {
      value = ParseValue(full, depth);
    }
    // A value that was only ${?x} with x not found leaves any earlier value of the field as it is.
    if (!value) return;  // ${?x} that found nothing: the field stays as it was

    // a.b.c = v is a { b { c = v } }
    for (size_t k = key.size(); k-- > 1;) {
      auto wrap = MakeObject();
      wrap->members[key[k]] = value;
      SetHeight(*wrap, at);
      value = wrap;
    }
    auto it = obj->members.find(key[0]);
    obj->members[key[0]] = it == obj->members.end() ? value : Merge(it->second, value, at);
  }

  // Items that resolve to nothing during parsing, such as ${?x} with x not found, are left out
  // rather than stored as null.
  NodePtr ParseArray(const Path& path, int depth) {
    Pos open = pos_;
    CheckDepth(path, depth + 1);
    Advance(1);  // [
    auto arr = std::make_shared<Node>();
    arr->type = Type::Array;
    for (;;) {
      SkipAll();
      if (AtEnd()) Fail(open, "end of file inside an array");
      if (Peek() == ']') {
        Advance(1);
        break;
      }
      NodePtr item = ParseValue(path, depth + 1);
      if (item) {
        if (arr->items.size() >= kMaxArrayItems) Fail(pos_, "array too large");
        arr->items.push_back(item);
      }
      SkipInline();
      if (Peek() == ',') {
        Advance(1);
        SkipAll();
        if (Peek() == ',') Fail(pos_, "unexpected ','");
      } else if (Peek() == '\n' || Peek() == ']') {
      } else if (AtEnd()) {
        Fail(open, "end of file inside an array");
      } else {
        Fail(pos_, "expected ',' or a line feed in an array, found " + Describe(Peek()));
      }
    }
    SetHeight(*arr, open);
    return arr;
  }

  // One value: the pieces written on one line, concatenated. `path` is the
  // absolute path of the field it sets (for references to its own earlier
  // value and for nested objects). Returns null when nothing is set.
  NodePtr ParseValue(const Path& path, int depth) {
    Pos at = pos_;
    std::vector<Part> parts;
    for (;;) {
      char c = Peek();
      Part p;
      p.pos = pos_;
      if (c == '{') {
        CheckDepth(path, depth + 1);
        Advance(1);
        auto obj = MakeObject();
        // The object's members extend `path`, which already counts its level.
        ParseObjectBody(obj, path, true, depth);
        p.k = Part::K::Complex;
        p.node = obj;
      } else if (c == '[') {
        p.k = Part::K::Complex;
        p.node = ParseArray(path, depth);
      } else if (LookingAt("\"\"\"")) {
        p.text = ParseTripleQuoted();
      } else if (c == '"') {
        p.text = ParseQuoted();
      } else if (LookingAt("${")) {
        Advance(2);
        p.k = Part::K::Subst;
        if (Peek() == '?') {
          p.optional = true;
          Advance(1);
        }
        SkipInline();
        Path rel = ParseKey(true);
        SkipInline();
        Expect('}');
        p.envName = JoinPath(rel);
        p.relPath = rel;
        // In an included file, the path is prefixed with the include point. The path as written is
        // kept in relPath for the fallback lookup from the root.
        p.path = prefix_;
        p.path.insert(p.path.end(), rel.begin(), rel.end());
      } else if (!AtEnd() && !EndsValueToken(c) && !LookingAt("//")) {
        while (!AtEnd() && !EndsValueToken(Peek())) {
          p.text += Peek();
          Advance(1);
        }
        p.unquoted = true;
      } else {
        if (parts.empty()) {
          Fail(pos_, AtEnd() ? "expected a value, found end of file" : "expected a value, found " + Describe(c));
        }
        // Any other byte right after a value, such as '=' or ')', is an error rather than the
        // start of a new piece.
        if (!AtEnd() && c != '\n' && c != ',' && c != '}' && c != ']' && !AtCommentStart())
          Fail(pos_, "unexpected " + Describe(c) + " in a value");
        break;
      }
      parts.push_back(std::move(p));
      // Blanks between two pieces on one line belong to the value.
      size_t j = i_;
      while (j < s_.size() && IsBlank(s_[j])) ++j;
      if (j > i_) {
        // Blanks before a line feed, separator, closer or comment end the value and are not kept.
        bool more = j < s_.size() && s_[j] != '\n' && s_[j] != ',' && s_[j] != '}' && s_[j] != ']' &&
                    s_[j] != '#' && s_.substr(j, 2) != "//";
        if (!more) break;
        Part w;
        w.k = Part::K::Whitespace;
        w.text.assign(s_.substr(i_, j - i_));
        w.pos = pos_;
        Advance(j - i_);
        parts.push_back(std::move(w));
      }
    }
    return Build(std::move(parts), path, at);
  }

  // Looks a path up in what has been parsed so far: the objects being filled
  // (innermost first, they are the newest), then the outer ones.
  NodePtr LookupSoFar(const Path& path) const {
    for (auto f = ctx_.frames.rbegin(); f != ctx_.frames.rend(); ++f) {
      if (path.size() <= f->path.size() || !std::equal(f->path.begin(), f->path.end(), path.begin()))
        continue;
      const Node* n = f->obj;
      NodePtr found;
      for (size_t k = f->path.size(); k < path.size(); ++k) {
        if (n->type != Type::Object) {
          found = nullptr;
          break;
        }
        auto it = n->members.find(path[k]);
        if (it == n->members.end()) {
          found = nullptr;
          break;
        }
        found = it->second;
        n = found.get();
      }
      if (found) return found;
    }
    return nullptr;
  }

  // Handles a reference to the field's own path now, while the earlier value is still the one in
  // place. For example, p = ${p}":/x" reads the p set before this line. If no earlier value
  // exists, the environment variable named by the path as written is used. An optional reference
  // then simply vanishes.
  NodePtr Build(std::vector<Part> parts, const Path& self, const Pos& at) {
    // A reference to the field's own path means its earlier value.
    std::vector<Part> kept;
    for (auto& p : parts) {
      if (p.k == Part::K::Subst && p.path == self) {
        if (NodePtr prev = LookupSoFar(self)) {
          p.k = Part::K::Complex;
          p.node = prev;
        } else if (const char* env = std::getenv(p.envName.c_str())) {
          p.k = Part::K::Literal;
          p.text = env;
        } else if (p.optional) {
          continue;
        } else {
          Fail(p.pos, "could not resolve substitution to a value: ${" + p.envName + "}");
        }
      }
      kept.push_back(std::move(p));
    }
    while (!kept.empty() && kept.back().k == Part::K::Whitespace) kept.pop_back();
    while (!kept.empty() && kept.front().k == Part::K::Whitespace) kept.erase(kept.begin());
    if (kept.empty()) return nullptr;

    // Any remaining substitution, or a nested Unresolved node, defers the whole value to the
    // Resolver. Otherwise the pieces are combined now.
    bool pending = false;
    for (const auto& p : kept)
      pending = pending || p.k == Part::K::Subst || (p.k == Part::K::Complex && p.node->type == Type::Unresolved);
    if (!pending) {
      std::vector<Piece> pieces;
      for (const auto& p : kept) pieces.push_back(ToPiece(p));
      return Combine(pieces, at);
    }
    auto n = std::make_shared<Node>();
    n->type = Type::Unresolved;
    n->parts = std::move(kept);
    n->pos = at;
    SetHeight(*n, at);
    return n;
  }

 public:
  // Public so the Resolver can turn the parts of an Unresolved node into Pieces the same way Build
  // does.
  static Piece ToPiece(const Part& p) {
    Piece piece;
    switch (p.k) {
      case Part::K::Whitespace:
        piece.isBlank = true;
        piece.blank = p.text;
        break;
      case Part::K::Literal:
        piece.node = MakeText(p.text);
        piece.unquotedWord = p.unquoted;
        break;
      default:
        piece.node = p.node;
        break;
    }
    return piece;
  }

 private:
  Context& ctx_;
  std::string_view s_;
  size_t i_ = 0;
  Pos pos_;
  std::string baseDir_;
  // Empty for the main file.
  Path prefix_;  // where an included file's members land; empty for the main file
};

// ---------------------------------------------------------------------------
// Resolution of substitutions, after the whole document is parsed.

class Resolver {
 public:
  // Runs after the whole document is parsed, so a substitution can refer to a field set later in
  // the text.
  explicit Resolver(NodePtr root) : root_(std::move(root)) {}

  void Run() { Resolve(root_, 0); }

 private:
  // Returns the resolved value; null when the value removes its field.
  NodePtr Resolve(const NodePtr& n, int depth) {
    if (depth > kMaxResolveDepth) Fail(n->pos, "substitutions nested too deeply");
    switch (n->type) {
      case Type::Null:
      case Type::Text:
        return n;
      case Type::Object:
      case Type::Array: {
        if (n->state == Node::State::Done) return n;
        // Reports the cycle at the substitution that led back into this container, set by
        // LookupPath or by the enclosing Unresolved node.
        if (n->state == Node::State::Resolving) Fail(cycleAt_, "cycle in substitutions");
        n->state = Node::State::Resolving;
        if (n->type == Type::Object) {
          for (auto it = n->members.begin(); it != n->members.end();) {
            NodePtr r = Resolve(it->second, depth + 1);
            if (!r) {
              it = n->members.erase(it);
            } else {
              it->second = r;
              ++it;
            }
          }
        } else {
          std::vector<NodePtr> items;
          for (const auto& v : n->items)
            if (NodePtr r = Resolve(v, depth + 1)) items.push_back(r);
          n->items = std::move(items);
        }
        n->state = Node::State::Done;
        return n;
      }
      case Type::Unresolved:
        break;
    }
    // A value computed before is returned from the cache. A node already being computed means it
    // depends on itself.
    if (n->state == Node::State::Done) return n->result;
    if (n->state == Node::State::Resolving) Fail(n->pos, "cycle in substitutions");
    n->state = Node::State::Resolving;
    cycleAt_ = n->pos;

    std::vector<Piece> pieces;
    bool loneOptionalMissing = false;
    for (const auto& p : n->parts) {
      if (p.k == Part::K::Subst) {
        // A lookup that fails falls back to the environment variable named by the path as written.
        // Only an optional reference may find neither.
        NodePtr target = Lookup(p, depth + 1);
        if (!target) {
          if (const char* env = std::getenv(p.envName.c_str())) {
            target = MakeText(env);
          } else if (!p.optional) {
            Fail(p.pos, "could not resolve substitution to a value: ${" + p.envName + "}");
          }
        }
        // When the whole value was just ${?x} and nothing was found, the field keeps its earlier
        // value. For example, a = 1 then a = ${?NOPE} leaves a = 1.
        if (!target && n->parts.size() == 1) loneOptionalMissing = true;
        Piece piece;
        piece.node = target;
        pieces.push_back(piece);
      } else if (p.k == Part::K::Complex) {
        Piece piece;
        piece.node = Resolve(p.node, depth + 1);
        pieces.push_back(piece);
      } else {
        pieces.push_back(Parser::ToPiece(p));
      }
    }
    NodePtr prev = n->previous ? Resolve(n->previous, depth + 1) : nullptr;
    NodePtr value;
    if (loneOptionalMissing) {
      value = prev;
    } else {
      value = Combine(pieces, n->pos);
      // An object over an earlier object merges. For example, a = {x: 1} then a = ${b}, with b =
      // {y: 2}, gives {x: 1, y: 2}. The merge can create new Unresolved nodes, so the result is
      // resolved again.
      if (value && prev && value->type == Type::Object && prev->type == Type::Object)
        value = Resolve(Merge(prev, value, n->pos), depth + 1);
      // A value whose pieces all vanished falls back to the earlier value, and to null if there
      // was none.
      if (!value) value = prev;
    }
    n->result = value;
    n->state = Node::State::Done;
    return value;
  }

  // The resolved value at a substitution's path, or null. A substitution in
  // an included file is looked up below the include point first, then from
  // the root.
  NodePtr Lookup(const Part& p, int depth) {
    if (NodePtr v = LookupPath(p, p.path, depth)) return v;
    if (p.relPath.size() != p.path.size()) return LookupPath(p, p.relPath, depth);
    return nullptr;
  }

  // Resolves each Unresolved node met along the way, because its result may be the object that
  // holds the next segment. cycleAt_ is set before resolving the target, so a loop is reported at
  // this reference.
  NodePtr LookupPath(const Part& p, const Path& path, int depth) {
    NodePtr cur = root_;
    for (const auto& seg : path) {
      if (cur->type == Type::Unresolved) {
        cur = Resolve(cur, depth + 1);
        if (!cur) return nullptr;
      }
      if (cur->type != Type::Object) return nullptr;
      auto it = cur->members.find(seg);
      if (it == cur->members.end()) return nullptr;
      cur = it->second;
    }
    cycleAt_ = p.pos;
    return Resolve(cur, depth + 1);
  }

  NodePtr root_;
  Pos cycleAt_;
};

// Formats an error as file:line:col: message, using <string> when the text has no file name.
std::string Where(const ParseError& e) {
  return (e.pos.file ? *e.pos.file : std::string("<string>")) + ":" + std::to_string(e.pos.line) + ":" +
         std::to_string(e.pos.col) + ": " + e.what;
}

ParseResult ParseText(std::string_view text, std::string name, std::string baseDir) {
  try {
    Context ctx;
    // Starts the byte budget at the main text's size, so included files share the same
    // kMaxFileBytes limit.
    ctx.totalBytes = text.size();
    Parser parser(ctx, text, std::make_shared<const std::string>(std::move(name)), std::move(baseDir), {});
    NodePtr root = parser.ParseRoot(true);
    Resolver(root).Run();
    return {std::make_shared<const Document>(root), errors::Error()};
  } catch (const ParseError& e) {
    return {nullptr, errors::Error::New(Where(e))};
  }
}

}  // namespace
}  // namespace detail

// Splits the key at every dot with no quoting, and skips empty segments, so "a..b" reads a.b.
// Unresolved nodes are followed through their cached results. A missing field or null gives the
// fallback. An object or array gives an empty string.
std::string Document::GetString(std::string_view dottedKey, std::string_view fallback) const {
  using detail::Type;
  const detail::Node* cur = root_.get();
  size_t start = 0;
  // After the last segment, start becomes one past the end, which ends the loop.
  while (cur && start <= dottedKey.size()) {
    size_t dot = dottedKey.find('.', start);
    if (dot == std::string_view::npos) dot = dottedKey.size();
    std::string_view seg = dottedKey.substr(start, dot - start);
    start = dot + 1;
    if (seg.empty()) continue;
    if (cur->type != Type::Object) return std::string(fallback);
    auto it = cur->members.find(std::string(seg));
    if (it == cur->members.end()) return std::string(fallback);
    cur = it->second.get();
    while (cur && cur->type == Type::Unresolved) cur = cur->result.get();
  }
  if (!cur || cur->type == Type::Null) return std::string(fallback);
  if (cur->type == Type::Object || cur->type == Type::Array) return std::string();
  return cur->text;
}

ParseResult ParseString(std::string_view text, std::string_view name, std::string_view baseDir) {
  return detail::ParseText(text, std::string(name), std::string(baseDir));
}

// Reports open errors and oversize files before parsing. Relative includes are taken from the
// file's directory, or from "." when the path has none, as with "app.conf".
ParseResult ParseFile(const std::string& path) {
  int err = 0;
  auto data = detail::ReadWholeFile(path, err);
  if (!data) return {nullptr, errors::Error::New("open " + path + ": " + detail::OsReason(err))};
  if (err == EFBIG)
    return {nullptr, errors::Error::New(path + ": file too large (more than " + std::to_string(kMaxFileBytes) +
                                        " bytes)")};
  std::string dir = std::filesystem::path(path).parent_path().string();
  return detail::ParseText(*data, path, dir.empty() ? "." : dir);
}

}  // namespace hocon
