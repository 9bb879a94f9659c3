// Text form writer: a size-only pass, then the decimal prefix and the text.
#include <bit>
#include <cstring>

#include "qvextobj.h"
#include "runtime/message/base64.h"
#include "runtime/message/extobj_model.h"
#include "runtime/message/extobj_trace.h"

namespace {

// Module name passed to every enter and leave trace in this file.
constexpr char kModule[] = "QVEXTOBJ";

// Reads the value as a native-order int32 only when it holds exactly four bytes; any other size
// gives 0, so such a node is sized and written as "0".
int32_t IntValue(const QVExtObjNode& node) {
  int32_t v = 0;
  if (node.value.size() == sizeof v) std::memcpy(&v, node.value.data(), sizeof v);
  return v;
}

// The text of an ASCII value ends at its terminating zero.
size_t TextBytes(const QVExtObjNode& node) {
  // A value without a zero byte counts whole; for the bytes a, b, 0, c the text is two bytes long,
  // and the bytes after the zero are neither checked nor written.
  const void* zero = std::memchr(node.value.data(), 0, node.value.size());
  return zero ? static_cast<const char*>(zero) - node.value.data() : node.value.size();
}

size_t IntLength(int32_t v) {
  // The magnitude is taken in unsigned arithmetic so that -2147483648 yields 2147483648 (10
  // digits, length 11) without signed overflow.
  uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return (v < 0 ? 1 : 0) + qv::extobj::DecimalDigits(magnitude);
}

// Must count exactly the bytes WriteValue emits, since the buffer is sized from it. An ASCII text
// a"b counts 2 quotes + 3 bytes + 1 backslash = 6; base64 kinds count one flag character plus the
// encoding; OBJECT and unknown kinds write no value and count 0.
size_t ValueLength(const QVExtObjNode& node) {
  switch (node.kind) {
    case QV_ATTR_INT:
      return IntLength(IntValue(node));
    case QV_ATTR_ASCII: {
      size_t n = TextBytes(node);
      size_t escapes = 0;
      for (size_t i = 0; i < n; ++i) {
        if (node.value[i] == '\\' || node.value[i] == '"') ++escapes;
      }
      return 2 + n + escapes;
    }
    case QV_ATTR_BASE64:
    case QV_ATTR_MIXED:
    case QV_ATTR_UNICODE:
      return 1 + qv::base64::EncodedLength(node.value.size());
    default:
      return 0;
  }
}

// Depth to close down to before a node. An OBJECT node opens its sub-object
// one level above its own depth, so a sub-object that directly follows
// another one closes it first instead of nesting inside it.
uint32_t OpenDepth(const QVExtObjNode& node) {
  if (node.kind == QV_ATTR_OBJECT && node.depth > 0) return node.depth - 1;
  return node.depth;
}

char* WriteDecimal(char* p, uint64_t v) {
  // Twenty places hold any uint64_t; digits are gathered lowest first and copied out reversed, and
  // the do-while writes "0" for zero.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

// Writes no terminator and returns the position just after the value.
char* WriteValue(char* p, const QVExtObjNode& node) {
  switch (node.kind) {
    case QV_ATTR_INT: {
      int32_t v = IntValue(node);
      if (v < 0) *p++ = '-';
      return WriteDecimal(p, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    case QV_ATTR_ASCII: {
      size_t n = TextBytes(node);
      *p++ = '"';
      for (size_t i = 0; i < n; ++i) {
        char c = node.value[i];
        if (c == '\\' || c == '"') *p++ = '\\';
        *p++ = c;
      }
      *p++ = '"';
      return p;
    }
    case QV_ATTR_BASE64:
    case QV_ATTR_MIXED:
    case QV_ATTR_UNICODE: {
      char flag = node.kind == QV_ATTR_BASE64 ? '|' : node.kind == QV_ATTR_MIXED ? '~' : '#';
      // '!' replaces '#' only on a big-endian host, so the UNICODE flag depends on host byte
      // order.
      if (node.kind == QV_ATTR_UNICODE && std::endian::native == std::endian::big) flag = '!';
      *p++ = flag;
      qv::base64::Encode(node.value.data(), node.value.size(), p);
      // Advances by the same EncodedLength that ValueLength counted.
      return p + qv::base64::EncodedLength(node.value.size());
    }
    default:
      return p;
  }
}

// What the reader takes back as a name: printable ASCII without space or
// ":".
bool ReadableName(const std::string& name) {
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Checked as unsigned so bytes above 0x7F, which are negative as char, are caught; control
    // bytes, space, DEL and ':' fail too, while an empty name passes.
    if (u <= 0x20 || u >= 0x7F || c == ':') return false;
  }
  return name.size() <= QV_EXTOBJ_MAX_NAME;
}

// A text leaves only when every reader takes it back as it was: names as
// above, ASCII values without bytes above 0x7F.
bool Readable(const QVExtObj& obj) {
  if (!ReadableName(obj.type)) return false;
  for (const QVExtObjNode& node : obj.nodes) {
    if (!ReadableName(node.name)) return false;
    // Only ASCII values go out as raw text; the other kinds are base64 encoded and need no byte
    // check.
    if (node.kind != QV_ATTR_ASCII) continue;
    const size_t n = TextBytes(node);
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(node.value[i]) >= 0x80) return false;
    }
  }
  return true;
}

// The buffer must hold TextLength(obj) bytes; nothing here checks bounds. Example: type T, INT a=5
// at depth 0, OBJECT o at depth 1 and INT b=-3 at depth 1 give (T:(a:5)(o:(b:-3))).
char* WriteText(char* p, const QVExtObj& obj) {
  *p++ = '(';
  std::memcpy(p, obj.type.data(), obj.type.size());
  p += obj.type.size();
  *p++ = ':';
  uint32_t current = 0;
  for (const QVExtObjNode& node : obj.nodes) {
    for (uint32_t target = OpenDepth(node); current > target; --current) *p++ = ')';
    *p++ = '(';
    std::memcpy(p, node.name.data(), node.name.size());
    p += node.name.size();
    *p++ = ':';
    p = WriteValue(p, node);
    // An OBJECT node stays open, so the nodes after it land inside it until a later node closes
    // it.
    if (node.kind != QV_ATTR_OBJECT) *p++ = ')';
    current = node.depth;
  }
  // Closes the levels still open plus the outer "(" of the type.
  for (uint32_t i = 0; i <= current; ++i) *p++ = ')';
  return p;
}

}  // namespace

namespace qv::extobj {

size_t DecimalDigits(size_t value) {
  // Zero still takes one digit; 19 gives 2.
  size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

// Counts what WriteText emits, in the same order. The example there totals 3 for "(T:", 5 for a, 3
// for o, 6 for b and 2 closing brackets: 19.
size_t TextLength(const QVExtObj& obj) {
  size_t length = 2 + obj.type.size();
  uint32_t current = 0;
  for (const QVExtObjNode& node : obj.nodes) {
    uint32_t target = OpenDepth(node);
    if (current > target) length += current - target;
    length += 2 + node.name.size() + ValueLength(node);
    if (node.kind != QV_ATTR_OBJECT) length += 1;
    current = node.depth;
  }
  return length + current + 1;
}

}  // namespace qv::extobj

extern "C" {

QVSTATUS errQVExtObjExternalSize(HQVEXTOBJ obj, size_t* length) {
  QV_EXTOBJ_ENTER(kModule);
  if (!obj) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_NULL_HANDLE);
  if (!length) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_NULL_LENGTH);
  size_t text = qv::extobj::TextLength(*obj);
  *length = qv::extobj::DecimalDigits(text) + text;
  return QV_EXTOBJ_LEAVE(kModule, QV_OK);
}

// *length carries the capacity in and the needed size out, so a caller told
// QVS_EXTOBJ_BUFFER_TOO_SMALL can allocate that size and call again.
QVSTATUS errQVExtObjWriteToBuffer(HQVEXTOBJ obj, char* buffer, size_t* length) {
  QV_EXTOBJ_ENTER(kModule);
  if (!obj) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_NULL_HANDLE);
  if (!length) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_NULL_LENGTH);
  if (!buffer) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_NULL_DESTINATION);
  if (!Readable(*obj)) {
    QV_TRACE(qv::extobj::kTraceLevel, qv::extobj::kTraceCategory, kModule,
             "A name or text that no reader takes back: not written");
    return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_SYNTAX);
  }
  const size_t text = qv::extobj::TextLength(*obj);
  const size_t prefix = qv::extobj::DecimalDigits(text);
  const size_t capacity = *length;
  *length = prefix + text;
  if (capacity < prefix + text) return QV_EXTOBJ_LEAVE(kModule, QVS_EXTOBJ_BUFFER_TOO_SMALL);
  char* p = WriteDecimal(buffer, text);
  // No zero byte is appended; the output is exactly prefix + text bytes, e.g.
  // 19(T:(a:5)(o:(b:-3))).
  WriteText(p, *obj);
  return QV_EXTOBJ_LEAVE(kModule, QV_OK);
}

}  // extern "C"
