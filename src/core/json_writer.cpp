// The compact and indented writers.
#include <array>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace core::json {

namespace {

// What a byte of string text is written as: 0 itself, 'u' a \u00XX escape, else the letter after
// the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// Writes through a raw cursor. `Direct` writes into the target string, whose size runs ahead of
// what is written and is cut back at the end: for single pieces. `Blocks` writes a whole tree into
// blocks that the thread keeps for the next time and joins them onto the target once, so a large
// text is neither copied on each growth nor zero-filled first.
class Sink {
 public:
  enum Mode { Direct, Blocks };
  struct Mark {
    size_t block;
    size_t offset;
  };

  Sink(std::string& s, Mode mode) : s_(s), mode_(mode) {
    if (mode_ == Direct) {
      p_ = end_ = s.data() + s.size();
    } else {
      p_ = end_ = nullptr;
    }
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (mode_ == Direct) {
      s_.resize(static_cast<size_t>(p_ - s_.data()));
    } else {
      while (!blocks_.empty()) drop_block();
    }
  }

  // Blocks: appends what was written to the target.
  void finish() {
    if (mode_ == Direct || blocks_.empty()) return;
    blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    size_t total = 0;
    for (const auto& b : blocks_) total += b.used;
    s_.reserve(s_.size() + total);
    for (const auto& b : blocks_) s_.append(b.data.get(), b.used);
  }

  [[gnu::always_inline]] void reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] grow(n);
  }
  Mark mark() const {
    if (mode_ == Direct) return {0, static_cast<size_t>(p_ - s_.data())};
    if (blocks_.empty()) return {0, 0};
    return {blocks_.size() - 1, static_cast<size_t>(p_ - blocks_.back().data.get())};
  }
  void rewind(Mark m) {
    if (mode_ == Direct) {
      p_ = s_.data() + m.offset;
      return;
    }
    if (blocks_.empty()) return;
    while (blocks_.size() > m.block + 1) drop_block();
    p_ = blocks_.back().data.get() + m.offset;
    end_ = blocks_.back().data.get() + blocks_.back().size;
  }
  // Only after reserve() made room.
  void put(char c) { *p_++ = c; }
  void put(const char* d, size_t n) {
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view t) { put(t.data(), t.size()); }
  char*& cursor() { return p_; }

 private:
  static constexpr size_t kBlockBytes = size_t{256} << 10;
  static constexpr size_t kKeptBlocks = 4;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  // Blocks of kBlockBytes a thread keeps between trees.
  static std::vector<std::unique_ptr<char[]>>& kept() {
    thread_local std::vector<std::unique_ptr<char[]>> blocks;
    return blocks;
  }

  [[gnu::noinline]] void grow(size_t n) {
    if (mode_ == Direct) {
      const size_t at = static_cast<size_t>(p_ - s_.data());
      s_.resize(at + n);
      p_ = s_.data() + at;
      end_ = s_.data() + s_.size();
      return;
    }
    if (!blocks_.empty()) blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    Block b;
    b.size = std::max(n, kBlockBytes);
    auto& k = kept();
    if (b.size == kBlockBytes && !k.empty()) {
      b.data = std::move(k.back());
      k.pop_back();
    } else {
      b.data.reset(new char[b.size]);
    }
    p_ = b.data.get();
    end_ = p_ + b.size;
    blocks_.push_back(std::move(b));
  }

  void drop_block() {
    Block& b = blocks_.back();
    auto& k = kept();
    if (b.size == kBlockBytes && k.size() < kKeptBlocks) k.push_back(std::move(b.data));
    blocks_.pop_back();
  }

  std::string& s_;
  Mode mode_;
  char* p_;
  char* end_;
  std::vector<Block> blocks_;  // Blocks: those written so far, the last one in use
};

// The high bit of each of the 8 bytes of `w` that is below 0x20, a quote, a backslash or not ASCII.
// Bytes above the first flagged one may be flagged wrongly; the first one is always right.
inline uint64_t special_bytes(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (ones * '"');
  const uint64_t backslash = w ^ (ones * '\\');
  const uint64_t below_space = (w - ones * 0x20) & ~w;
  return ((below_space | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) | (w & highs);
}

inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load4(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline bool plain_byte(unsigned char c) { return c < 0x80 && kEscape[c] == 0; }

// Copies the plain text from `i` on, up to `end` or the first byte that needs a look; answers how
// far it got. `d` has room for eight bytes more than the text.
[[gnu::always_inline]] inline size_t copy_plain(const unsigned char* i, const unsigned char* end, char* d) {
  const unsigned char* const from = i;
  while (end - i >= 8) {
    const uint64_t w = load8(i);
    std::memcpy(d, &w, 8);
    if (const uint64_t m = special_bytes(w)) return static_cast<size_t>(i - from) + (__builtin_ctzll(m) >> 3);
    i += 8;
    d += 8;
  }
  const size_t n = static_cast<size_t>(end - i);
  if (n >= 4) {
    // Two words that overlap cover four to seven bytes.
    const uint32_t lo = load4(i), hi = load4(end - 4);
    if (special_bytes(lo | uint64_t{hi} << 32) == 0) {
      std::memcpy(d, &lo, 4);
      std::memcpy(d + n - 4, &hi, 4);
      return static_cast<size_t>(end - from);
    }
  } else if (n > 0 && plain_byte(i[0]) && plain_byte(i[n / 2]) && plain_byte(i[n - 1])) {
    // Three looks cover one to three bytes.
    d[0] = static_cast<char>(i[0]);
    d[n / 2] = static_cast<char>(i[n / 2]);
    d[n - 1] = static_cast<char>(i[n - 1]);
    return static_cast<size_t>(end - from);
  }
  size_t k = 0;
  while (k < n && plain_byte(i[k])) {
    d[k] = static_cast<char>(i[k]);
    ++k;
  }
  return static_cast<size_t>(i - from) + k;
}

// The length of the UTF-8 sequence at `i`, or 0 when it is not one.
inline size_t utf8_length(const unsigned char* i, const unsigned char* e) {
  // Two-byte sequences (Latin letters with marks and the like) without the full decoder.
  if (i[0] >= 0xC2 && i[0] <= 0xDF && e - i >= 2 && (i[1] & 0xC0) == 0x80) return 2;
  char32_t cp;
  return text::decode_utf8(std::string_view(reinterpret_cast<const char*>(i), static_cast<size_t>(e - i)), cp);
}

// Writes `s` as a string literal. With `check_utf8`, answers false and writes nothing when `s` is
// not UTF-8; without it, bytes of 0x80 and above are written as they are.
bool put_string(Sink& k, std::string_view s, bool check_utf8) {
  static const char hex[] = "0123456789abcdef";
  // Room is asked for per segment, for its worst case (every byte a six-byte escape, a UTF-8
  // sequence running up to three bytes past its end, eight bytes of a word copied whole), so a
  // long string grows the text in steps.
  constexpr size_t kSegment = 4096;
  const auto* i = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = i + s.size();
  const Sink::Mark start = k.mark();
  const unsigned char* seg_end = s.size() > kSegment ? i + kSegment : e;
  k.reserve(static_cast<size_t>(seg_end - i) * 6 + 14);
  k.put('"');
  for (;;) {
    char* d = k.cursor();
    while (i < seg_end) {
      const size_t n = copy_plain(i, seg_end, d);
      i += n;
      d += n;
      if (i >= seg_end) break;
      if (*i >= 0x80) {
        size_t len = 1;
        if (check_utf8) {
          len = utf8_length(i, e);
          if (len == 0) {
            k.cursor() = d;
            k.rewind(start);
            return false;
          }
        }
        std::memcpy(d, i, len);
        d += len;
        i += len;
        continue;
      }
      const char esc = kEscape[*i];
      if (esc == 'u') {
        const char u[6] = {'\\', 'u', '0', '0', hex[(*i >> 4) & 15], hex[*i & 15]};
        std::memcpy(d, u, sizeof u);
        d += sizeof u;
      } else {
        d[0] = '\\';
        d[1] = esc;
        d += 2;
      }
      ++i;
    }
    k.cursor() = d;
    if (i >= e) break;
    seg_end = static_cast<size_t>(e - i) > kSegment ? i + kSegment : e;
    k.reserve(static_cast<size_t>(seg_end - i) * 6 + 14);
  }
  k.put('"');
  return true;
}

// JSON text is UTF-8: bytes that are not (file names from a server, say) become U+FFFD, in keys
// and values alike, so the reader always accepts what was written.
void put_utf8_string(Sink& k, std::string_view s) {
  if (!put_string(k, s, true)) [[unlikely]] put_string(k, text::utf8_lossy(s), false);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  Sink k(out, Sink::Direct);
  put_string(k, s, false);
}

namespace {

void write_utf8_string(std::string& out, std::string_view s) {
  Sink k(out, Sink::Direct);
  put_utf8_string(k, s);
}

void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void put_newline_indent(Sink& k, int depth) {
  const size_t n = static_cast<size_t>(depth) * 2;
  k.reserve(n + 1);
  k.put('\n');
  std::memset(k.cursor(), ' ', n);
  k.cursor() += n;
}

template <class N>
void put_integer(Sink& k, N v) {
  k.reserve(24);
  k.cursor() = std::to_chars(k.cursor(), k.cursor() + 24, v).ptr;
}

void append_integer(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- doubles ----
//
// The shortest digits that read back to the same double (of those the closest, on a tie the even
// one), found with exact integer arithmetic for values from 1e-5 up to 2^53, where it fits in 128
// bits and where nearly all numbers of the system's texts lie; the rest go to format_double's
// writer, whose text this one matches.

using u128 = unsigned __int128;

constexpr auto kPow5 = [] {
  std::array<uint64_t, 28> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
  return t;
}();

constexpr uint64_t kPow10_16 = 10000000000000000ULL;
constexpr uint64_t kPow10_17 = 100000000000000000ULL;

// `n` times 2 to the power `shift` (either sign), rounded down; `exact` tells whether nothing was
// cut off.
inline u128 scale2(u128 n, int shift, bool& exact) {
  if (shift >= 0) {
    exact = true;
    return n << shift;
  }
  exact = (n & ((u128{1} << -shift) - 1)) == 0;
  return n >> -shift;
}

// The shortest digits of a positive finite `v` that is not an integer, with the power of ten of
// the last digit; false where `v` lies outside the range above.
bool shortest_digits(double v, uint64_t& digits, int& exp10) {
  if (!(v >= 1e-5 && v < 9007199254740992.0)) return false;
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = fraction | uint64_t{1} << 52;
  const int e = biased - 1075;  // v = m * 2^e
  // The halfway points to the neighbours, in quarters of 2^e; the one below is closer where m is
  // the smallest mantissa of its power of two.
  const uint64_t low4 = 4 * m - (fraction == 0 && biased > 1 ? 1 : 2);
  const uint64_t high4 = 4 * m + 2;
  // 17 digits: k with 10^16 <= v * 10^k < 10^17. The estimate of the power of ten from the power
  // of two is at most one too small.
  int k = 16 - ((biased - 1023) * 78913 >> 18);
  u128 vn;
  u128 vi;
  for (;;) {
    if (k < 0 || k >= static_cast<int>(kPow5.size())) return false;
    vn = u128{m} * kPow5[k];
    bool exact;
    vi = scale2(vn, e + k, exact);
    if (vi < kPow10_17) break;
    --k;
  }
  if (vi < kPow10_16) return false;
  // The integers that read back to v at this scale: [lo, hi], the ends included only for an
  // even mantissa (a tie reads back to the even one).
  bool lo_exact, hi_exact;
  u128 lo = scale2(u128{low4} * kPow5[k], e + k - 2, lo_exact);
  u128 hi = scale2(u128{high4} * kPow5[k], e + k - 2, hi_exact);
  const bool even = (m & 1) == 0;
  if (!lo_exact || !even) lo += 1;  // rounded up, or the end itself left out
  if (hi_exact && !even) hi -= 1;
  // Drop digits while a number with that many digits fewer still lies in range: eight at a time,
  // then four, two and one (a range that holds a multiple of 10^(n+1) holds one of 10^n).
  uint64_t l = static_cast<uint64_t>(lo), h = static_cast<uint64_t>(hi), c = static_cast<uint64_t>(vi);
  uint64_t p = 1;
  int j = 0;
  auto drop = [&]<uint64_t kTen, int kDigits>() {
    if ((l + kTen - 1) / kTen > h / kTen) return false;
    l = (l + kTen - 1) / kTen;
    h /= kTen;
    c /= kTen;
    p *= kTen;
    j += kDigits;
    return true;
  };
  while (drop.template operator()<100000000, 8>()) {
  }
  drop.template operator()<10000, 4>();
  drop.template operator()<100, 2>();
  drop.template operator()<10, 1>();
  // c and c + 1 (times 10^j) are the candidates around v; take the closer, the even one on a tie,
  // the other where the closer lies out of range.
  const int t = e + k >= 0 ? 0 : -(e + k);
  const u128 rem = (vi - u128{c} * p) << t | (vn & ((u128{1} << t) - 1));  // (v - c * 10^j) * 2^t
  const u128 half = u128{p} << t;                                            // 10^j * 2^t, compared with 2 * rem
  uint64_t pick = c;
  if (2 * rem > half || (2 * rem == half && (c & 1))) pick = c + 1;
  if (pick < l) pick = c + 1;
  if (pick > h) pick = c;
  digits = pick;
  exp10 = j - k;
  return true;
}

void put_double(Sink& k, double v) {
  k.reserve(detail::kMaxDoubleText);
  char* out = k.cursor();
  double a = v < 0 ? -v : v;
  if (a >= 1e-5 && a < 9007199254740992.0) {
    char buf[24];
    char* q = buf;
    int point;
    const auto whole = static_cast<uint64_t>(a);
    if (static_cast<double>(whole) == a) {
      // An integer below 2^53 is its own shortest form.
      q = std::to_chars(buf, buf + sizeof buf, whole).ptr;
      point = static_cast<int>(q - buf);
    } else {
      uint64_t digits;
      int exp10;
      if (!shortest_digits(a, digits, exp10)) {
        k.cursor() = detail::write_double(out, v);
        return;
      }
      q = std::to_chars(buf, buf + sizeof buf, digits).ptr;
      point = static_cast<int>(q - buf) + exp10;
    }
    if (v < 0) *out = '-';
    if (char* end = detail::put_decimal(out + (v < 0), buf, static_cast<int>(q - buf), point)) {
      k.cursor() = end;
      return;
    }
  }
  k.cursor() = detail::write_double(out, v);
}

// ---- walking a tree ----
//
// A tree is nodes linked by pointers, wherever the pool had a free block when it was built, and
// its walk waits on memory rather than on the writing unless what comes next is fetched while the
// current part is written. A long array feeds the elements some places ahead of the one being
// written into a queue of nodes asked for from memory; at each element, every node that was
// queued before is read and what it points to asked for in turn, one level per element, so that
// an element is in the cache by the time it is written. A map's members are fetched while the
// members before them are written.

// Fetches the lines of `n` bytes at `p` (nodes span at most two lines).
inline void prefetch_bytes(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  __builtin_prefetch(c);
  __builtin_prefetch(c + n - 1);
}

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
// The map's own nodes, walked in order by hand: both children of a node can then be fetched at
// once, where the iterator finds the next node only once it holds the current one.
#define PELDA_JSON_WALK_MAP_NODES 1
using MapNodeBase = std::_Rb_tree_node_base;
using MapNode = std::_Rb_tree_node<Value::object_t::value_type>;
inline const MapNodeBase* map_root(const Value::object_t& m) { return m.end()._M_node->_M_parent; }
inline const Value::object_t::value_type& member_of(const MapNodeBase* n) {
  return *static_cast<const MapNode*>(n)->_M_valptr();
}
#endif

// Asks for the node `v` points to; answers it, or nullptr when `v` points to none.
inline const void* prefetch_target(const Value& v) {
  const void* p;
  size_t n;
  switch (v.type()) {
    case Value::value_t::object:
      p = v.get_ptr<const Value::object_t*>();
      n = sizeof(Value::object_t);
      break;
    case Value::value_t::array:
      p = v.get_ptr<const Value::array_t*>();
      n = sizeof(Value::array_t);
      break;
    case Value::value_t::string:
      p = v.get_ptr<const Value::string_t*>();
      n = sizeof(Value::string_t);
      break;
    default: return nullptr;
  }
  prefetch_bytes(p, n);
  return p;
}

class Lookahead {
 public:
  // Elements of the array this many places ahead of the one being written are queued.
  static constexpr size_t kDistance = 10;
  // Arrays shorter than this are not worth it.
  static constexpr size_t kMinElements = 16;

  bool busy = false;  // an array is feeding the queue

  // `v` (an array's element, whose own storage is read in order) is to be fetched whole.
  void add(const Value& v) { add_target(v); }

  // Expands every entry queued before this call: its node has had a whole element's time to come.
  void step() {
    for (size_t end = tail_; head_ != end; ++head_) {
      const Entry e = ring_[head_ % kSize];
      switch (e.kind) {
        case Kind::Object: {
#ifdef PELDA_JSON_WALK_MAP_NODES
          if (const MapNodeBase* root = map_root(*static_cast<const Value::object_t*>(e.p))) add_node(root);
#endif
          break;
        }
        case Kind::MapNode: {
#ifdef PELDA_JSON_WALK_MAP_NODES
          const auto* n = static_cast<const MapNodeBase*>(e.p);
          if (n->_M_left) add_node(n->_M_left);
          if (n->_M_right) add_node(n->_M_right);
          add_target(member_of(n).second);
#endif
          break;
        }
        case Kind::Array: {
          const auto* a = static_cast<const Value::array_t*>(e.p);
          const size_t n = std::min(a->size(), kElementsAhead);
          if (n == 0) break;
          prefetch_bytes(a->data(), n * sizeof(Value));
          push(Kind::Elements, a);
          break;
        }
        case Kind::Elements: {
          const auto* a = static_cast<const Value::array_t*>(e.p);
          const size_t n = std::min(a->size(), kElementsAhead);
          for (size_t i = 0; i < n; ++i) add_target((*a)[i]);
          break;
        }
        case Kind::String: {
          const auto* t = static_cast<const Value::string_t*>(e.p);
          if (t->size() >= 16) __builtin_prefetch(t->data());
          break;
        }
      }
    }
  }

  void clear() { head_ = tail_ = 0; }

 private:
  // Elements of a nested array fetched ahead; a long nested array feeds its own.
  static constexpr size_t kElementsAhead = 8;
  static constexpr size_t kSize = 256;
  enum class Kind : uint8_t { Object, MapNode, Array, Elements, String };
  struct Entry {
    const void* p;
    Kind kind;
  };

  void push(Kind kind, const void* p) {
    // A full queue drops what comes: it only costs a wait later.
    if (tail_ - head_ < kSize) ring_[tail_++ % kSize] = {p, kind};
  }
  void add_target(const Value& v) {
    if (const void* p = prefetch_target(v)) {
      push(v.is_object() ? Kind::Object : v.is_array() ? Kind::Array : Kind::String, p);
    }
  }
#ifdef PELDA_JSON_WALK_MAP_NODES
  void add_node(const MapNodeBase* n) {
    prefetch_bytes(n, sizeof(MapNode));
    push(Kind::MapNode, n);
  }
#endif

  Entry ring_[kSize];
  size_t head_ = 0;
  size_t tail_ = 0;
};

// A whole tree written straight into the sink, with the layout the Writer's calls give; `depth`
// is the level the value itself stands at.
template <bool Indented>
void put_tree(Sink& k, const Value& v, int depth, Lookahead& ahead);

template <bool Indented>
void put_member(Sink& k, const Value::object_t::value_type& m, int depth, bool& first, Lookahead& ahead) {
  if (!first) {
    k.reserve(1);
    k.put(',');
  }
  first = false;
  if constexpr (Indented) put_newline_indent(k, depth + 1);
  put_utf8_string(k, m.first);
  k.reserve(2);
  if constexpr (Indented) {
    k.put(": ", 2);
  } else {
    k.put(':');
  }
  put_tree<Indented>(k, m.second, depth + 1, ahead);
}

#ifdef PELDA_JSON_WALK_MAP_NODES
// The members under `n` in key order.
template <bool Indented>
void put_members(Sink& k, const MapNodeBase* n, int depth, bool& first, Lookahead& ahead) {
  for (; n; n = n->_M_right) {
    // Loaded while the left side is written.
    if (n->_M_right) prefetch_bytes(n->_M_right, sizeof(MapNode));
    const auto& m = member_of(n);
    prefetch_target(m.second);
    if (n->_M_left) put_members<Indented>(k, n->_M_left, depth, first, ahead);
    put_member<Indented>(k, m, depth, first, ahead);
  }
}
#endif

template <bool Indented>
void put_tree(Sink& k, const Value& v, int depth, Lookahead& ahead) {
  switch (v.type()) {
    case Value::value_t::boolean:
      k.reserve(5);
      k.put(v.get_ref<const Value::boolean_t&>() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::value_t::number_unsigned: put_integer(k, v.get_ref<const Value::number_unsigned_t&>()); return;
    case Value::value_t::number_integer: put_integer(k, v.get_ref<const Value::number_integer_t&>()); return;
    case Value::value_t::number_float: put_double(k, v.get_ref<const Value::number_float_t&>()); return;
    case Value::value_t::string: put_utf8_string(k, v.get_ref<const Value::string_t&>()); return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      k.reserve(1);
      k.put('[');
      const size_t n = arr.size();
      const Value* a = arr.data();
      const bool feeds = !ahead.busy && n >= Lookahead::kMinElements;
      if (feeds) {
        ahead.busy = true;
        for (size_t i = 0; i < Lookahead::kDistance; ++i) {
          ahead.add(a[i]);
          ahead.step();
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (feeds) {
          if (i + Lookahead::kDistance < n) ahead.add(a[i + Lookahead::kDistance]);
          ahead.step();
        }
        if (i > 0) {
          k.reserve(1);
          k.put(',');
        }
        if constexpr (Indented) put_newline_indent(k, depth + 1);
        put_tree<Indented>(k, a[i], depth + 1, ahead);
      }
      if (feeds) {
        ahead.clear();
        ahead.busy = false;
      }
      if (n > 0 && Indented) put_newline_indent(k, depth);
      k.reserve(1);
      k.put(']');
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      k.reserve(1);
      k.put('{');
      bool first = true;
#ifdef PELDA_JSON_WALK_MAP_NODES
      put_members<Indented>(k, map_root(obj), depth, first, ahead);
#else
      for (const auto& m : obj) put_member<Indented>(k, m, depth, first, ahead);
#endif
      if (!first && Indented) put_newline_indent(k, depth);
      k.reserve(1);
      k.put('}');
      return;
    }
    default:
      k.reserve(4);
      k.put("null", 4);
      return;
  }
}

}  // namespace

Writer::Writer(std::string& out, Layout layout, int depth) : out_(out), layout_(layout), depth_(depth) {}

void Writer::newline_indent() { json::newline_indent(out_, depth_); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_ += ',';
  if (layout_ == Layout::Indented) newline_indent();
  has_element_.back() = true;
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_element_.push_back(false);
  ++depth_;
  return *this;
}

// An empty container closes on its own line's bracket: "[]", "{}".
Writer& Writer::close(char bracket) {
  --depth_;
  bool had = has_element_.back();
  has_element_.pop_back();
  if (had && layout_ == Layout::Indented) newline_indent();
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  if (has_element_.back()) out_ += ',';
  if (layout_ == Layout::Indented) newline_indent();
  has_element_.back() = true;
  write_utf8_string(out_, k);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::number(uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}
Writer& Writer::number(int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}
Writer& Writer::number(double v) {
  before_value();
  detail::append_double(out_, v);
  return *this;
}
Writer& Writer::string(std::string_view v) {
  before_value();
  write_utf8_string(out_, v);
  return *this;
}
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  Sink k(out_, Sink::Blocks);
  Lookahead ahead;
  if (layout_ == Layout::Indented) {
    put_tree<true>(k, v, depth_, ahead);
  } else {
    put_tree<false>(k, v, depth_, ahead);
  }
  k.finish();
  return *this;
}

void serialize(Writer& w, bool v) { w.boolean(v); }
void serialize(Writer& w, uint8_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint16_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint32_t v) { w.number(static_cast<uint64_t>(v)); }
void serialize(Writer& w, uint64_t v) { w.number(v); }
void serialize(Writer& w, int32_t v) { w.number(static_cast<int64_t>(v)); }
void serialize(Writer& w, int64_t v) { w.number(v); }
void serialize(Writer& w, double v) { w.number(v); }
void serialize(Writer& w, const std::string& v) { w.string(v); }
void serialize(Writer& w, std::string_view v) { w.string(v); }
void serialize(Writer& w, const char* v) { w.string(v); }
void serialize(Writer& w, const Value& v) { w.value(v); }
void serialize(Writer& w, const std::map<std::string, Value>& v) {
  w.begin_object();
  for (const auto& [k, val] : v) {
    w.key(k);
    w.value(val);
  }
  w.end_object();
}

}  // namespace core::json
