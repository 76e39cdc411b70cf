/*
 * Splits Chinese and mixed text into words. The embedded dictionary is unpacked on first use into
 * a trie with word frequencies and tags, plus the tables of a four-state position model. Input
 * becomes code points with byte offsets; the cutter picks the most probable dictionary route
 * through each block of word characters and passes runs of leftover single characters to the model
 * unless the run is itself a word. The resulting ranges are sliced back into strings. The search
 * variant adds shorter dictionary words found inside longer ones, and tagging looks the finished
 * words up again.
 */
#include "util/zh_segment.hpp"

#include <zstd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

extern "C" {
// Bounds of the embedded zstd frame; its size is the distance between the two symbols.
extern const unsigned char orvix_zh_segment_data[];
extern const unsigned char orvix_zh_segment_data_end[];
}

namespace orvix::util::zh_segment {

namespace {

// Log score of a character that a state has no entry for. It is finite, so sums that contain it
// can still be compared.
constexpr double kMinFloat = -3.14e100;
constexpr std::uint16_t kNoTag = 0xFFFF;
// Position states of the model, in the order the data stores them.
enum State : int { B = 0, M = 1, E = 2, S = 3 };
// The letters matter for ties in the model, which compare names and not state numbers: S beats M,
// M beats E, E beats B.
constexpr std::array<char, 4> kStateName = {'B', 'M', 'E', 'S'};
// The states that may precede each state.
constexpr std::array<std::array<int, 2>, 4> kPrevious = {{{E, S}, {M, B}, {B, M}, {S, E}}};

// A forward cursor over the unpacked data that checks the remaining length before each read. Views
// from bytes() point into the source string, which must outlive them.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::string_view bytes(std::size_t n) {
    need(n);
    std::string_view out(bytes_.data() + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  void need(std::size_t n) const {
    if (bytes_.size() - pos_ < n) throw Error("segmenter data is truncated");
  }
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

// Code points of a text with the byte offset where each begins, so a token
// (a range of code points) maps back to a slice of the text.
struct Decoded {
  // An own copy, possibly the output of lossy_utf8; the offsets index this string and not the
  // caller's input.
  std::string text;
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;  // one more than cps
  std::string_view slice(std::size_t begin, std::size_t end) const {
    return std::string_view(text).substr(offsets[begin], offsets[end] - offsets[begin]);
  }
};

Decoded decode(std::string_view input) {
  Decoded d;
  d.text = util::is_valid_utf8(input) ? std::string(input) : util::lossy_utf8(input);
  for (util::Utf8Char c : util::Utf8Chars(d.text)) {
    d.offsets.push_back(c.offset);
    d.cps.push_back(c.value);
  }
  // The closing offset lets slice() end at the last code point; empty text has just this one.
  d.offsets.push_back(d.text.size());
  return d;
}

// A trie held in parallel arrays indexed by node number, with node 0 as the root. Its edges sit in
// one hash table with open addressing, keyed by parent node and code point. Nothing changes after
// construction, so the const lookups can be shared between threads.
class Dictionary {
 public:
  Dictionary() {
    const auto* begin = orvix_zh_segment_data;
    auto size = static_cast<std::size_t>(orvix_zh_segment_data_end - orvix_zh_segment_data);
    auto raw_size = ZSTD_getFrameContentSize(begin, size);
    // The buffer is allocated in one go, so the frame must state its unpacked size.
    if (raw_size == ZSTD_CONTENTSIZE_ERROR || raw_size == ZSTD_CONTENTSIZE_UNKNOWN) {
      throw Error("segmenter data is not a zstd frame");
    }
    std::string raw(raw_size, '\0');
    auto got = ZSTD_decompress(raw.data(), raw.size(), begin, size);
    if (ZSTD_isError(got) || got != raw_size) throw Error("segmenter data does not decompress");
    parse(raw);
  }

  std::size_t words() const { return words_; }

  // Child of `node` along `cp`, or -1.
  std::int64_t child(std::uint32_t node, char32_t cp) const {
    // A code point fits in 21 bits, so node and character share one key without overlap: node 1
    // with U+4E2D gives 0x204E2D.
    std::uint64_t key = (static_cast<std::uint64_t>(node) << 21) | cp;
    // Linear probing ends because the table is sized to keep empty slots.
    for (std::size_t slot = hash(key);; slot = (slot + 1) & mask_) {
      if (keys_[slot] == key) return values_[slot];
      if (keys_[slot] == kEmpty) return -1;
    }
  }
  // Node of a whole range of code points, or -1.
  std::int64_t find(const char32_t* cps, std::size_t n) const {
    // An empty range stays at the root, whose frequency is 0.
    std::int64_t node = 0;
    for (std::size_t i = 0; i < n && node >= 0; ++i) node = child(static_cast<std::uint32_t>(node), cps[i]);
    return node;
  }
  // Frequency of a range as a word (0 when it is not one).
  std::uint32_t freq(const char32_t* cps, std::size_t n) const {
    auto node = find(cps, n);
    return node < 0 ? 0 : freq_[static_cast<std::size_t>(node)];
  }
  std::uint32_t node_freq(std::size_t node) const { return freq_[node]; }
  double node_log_freq(std::size_t node) const { return log_freq_[node]; }
  double log_total() const { return log_total_; }
  const std::string* tag(std::size_t node) const {
    auto t = tag_[node];
    return t == kNoTag ? nullptr : &tags_[t];
  }

  double start(int s) const { return start_[s]; }
  double trans(int from, int to) const { return trans_[from][to]; }
  double emit(int s, char32_t cp) const {
    auto it = emit_.find(cp);
    return it == emit_.end() ? kMinFloat : it->second[s];
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t hash(std::uint64_t key) const {
    // Multiplicative hashing: the high bits of the product are the best mixed, so the shift keeps
    // as many of them as the table has index bits.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void parse(const std::string& raw) {
    Reader r(raw);
    if (r.bytes(4) != "OZHS" || r.get<std::uint32_t>() != 1) throw Error("segmenter data has an unknown format");
    log_total_ = std::log(static_cast<double>(r.get<std::uint64_t>()));
    auto tag_count = r.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < tag_count; ++i) tags_.emplace_back(r.bytes(r.get<std::uint8_t>()));

    words_ = r.get<std::uint32_t>();
    struct Entry {
      // A view into the unpacked data, which lives until parse() returns.
      std::string_view word;
      std::uint32_t freq;
      std::uint16_t tag;
    };
    std::vector<Entry> entries;
    entries.reserve(words_);
    std::size_t chars = 0;  // code points, an upper bound on the trie's edges
    for (std::size_t i = 0; i < words_; ++i) {
      auto word = r.bytes(r.get<std::uint16_t>());
      auto freq = r.get<std::uint32_t>();
      auto tag = r.get<std::uint16_t>();
      entries.push_back({word, freq, tag});
      chars += char_count(word);
    }
    std::size_t slots = 1;
    int bits = 0;
    // Leaves at least a fifth of the slots empty and rounds up to a power of two, as the mask
    // requires. For 1000 code points the target is 1266, giving 2048 slots, 11 bits and a shift of
    // 53.
    while (slots < chars + chars / 4 + 16) {
      slots <<= 1;
      ++bits;
    }
    shift_ = 64 - bits;
    mask_ = slots - 1;
    keys_.assign(slots, kEmpty);
    values_.assign(slots, 0);
    // Creates the root before any edge, so children are numbered from 1.
    freq_.push_back(0);
    tag_.push_back(kNoTag);
    for (const auto& e : entries) {
      std::uint32_t node = 0;
      for (util::Utf8Char c : util::Utf8Chars(e.word)) node = child_or_add(node, c.value);
      // Nodes that are mere prefixes keep frequency 0, which marks them as no word. If a word
      // occurs twice, the later entry wins.
      freq_[node] = e.freq;
      tag_[node] = e.tag;
    }
    log_freq_.resize(freq_.size());
    // A zero frequency is replaced by 1 to avoid the log of zero; the route search skips such
    // nodes anyway.
    for (std::size_t i = 0; i < freq_.size(); ++i) log_freq_[i] = std::log(static_cast<double>(freq_[i] ? freq_[i] : 1));

    for (auto& s : start_) s = r.get<double>();
    for (auto& row : trans_)
      for (auto& t : row) t = r.get<double>();
    for (int s = 0; s < 4; ++s) {
      auto n = r.get<std::uint32_t>();
      for (std::uint32_t i = 0; i < n; ++i) {
        auto cp = static_cast<char32_t>(r.get<std::uint32_t>());
        auto p = r.get<double>();
        auto [it, fresh] = emit_.try_emplace(cp);
        // The data lists characters state by state, so a new one starts with the floor score in
        // all four states and later lists fill in theirs.
        if (fresh) it->second.fill(kMinFloat);
        it->second[s] = p;
      }
    }
  }

  std::uint32_t child_or_add(std::uint32_t node, char32_t cp) {
    std::uint64_t key = (static_cast<std::uint64_t>(node) << 21) | cp;
    for (std::size_t slot = hash(key);; slot = (slot + 1) & mask_) {
      if (keys_[slot] == key) return values_[slot];
      if (keys_[slot] == kEmpty) {
        keys_[slot] = key;
        // The new node's number is the array length before the append, so freq_ and tag_ must grow
        // together.
        values_[slot] = static_cast<std::uint32_t>(freq_.size());
        freq_.push_back(0);
        tag_.push_back(kNoTag);
        return values_[slot];
      }
    }
  }

  std::size_t words_ = 0;
  double log_total_ = 0;
  std::vector<std::string> tags_;
  std::vector<std::uint32_t> freq_;
  std::vector<double> log_freq_;
  std::vector<std::uint16_t> tag_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  double start_[4] = {};
  double trans_[4][4] = {};
  std::unordered_map<char32_t, std::array<double, 4>> emit_;
};

const Dictionary& dictionary() {
  // Built by the first caller, with other threads waiting for it. If construction throws, the next
  // call tries again.
  static const Dictionary dict;
  return dict;
}

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in code points

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Ideographs outside this range, such as U+3400, are not word characters here and come out one by
// one.
bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
// Characters that the dictionary cut handles; everything else is emitted
// one character at a time.
bool is_word_char(char32_t c) {
  return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' ||
         c == '-';
}

// Cuts one decoded text, and its scratch vectors are reused from block to block. It keeps
// references to the dictionary and the code points, so both must outlive it; cut() moves the
// result out and is meant for one call.
class Cutter {
 public:
  Cutter(const Dictionary& dict, const Decoded& d) : dict_(dict), cps_(d.cps) {}

  std::vector<Span> cut() {
    std::size_t n = cps_.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t j = i;
      if (is_word_char(cps_[i])) {
        while (j < n && is_word_char(cps_[j])) ++j;
        cut_block(i, j);
      } else {
        while (j < n && !is_word_char(cps_[j])) ++j;
        for (std::size_t k = i; k < j; ++k) {
          // A carriage return and line feed pair stays one token.
          if (cps_[k] == '\r' && k + 1 < j && cps_[k + 1] == '\n') {
            out_.emplace_back(k, k + 2);
            ++k;
          } else {
            out_.emplace_back(k, k + 1);
          }
        }
      }
      i = j;
    }
    return std::move(out_);
  }

 private:
  std::uint32_t freq(std::size_t begin, std::size_t end) const { return dict_.freq(cps_.data() + begin, end - begin); }

  // The most probable route through the words the dictionary finds in
  // [begin, end): route[i] is where the word starting at i ends.
  void cut_block(std::size_t begin, std::size_t end) {
    std::size_t n = end - begin;
    route_prob_.assign(n + 1, 0.0);
    route_end_.assign(n + 1, 0);
    const double log_total = dict_.log_total();
    // Works from right to left, so the best log score of the rest is known when a word is tried.
    // With a total of 100, a two-character word of frequency 10 scores log 0.1 = -2.3, while its
    // characters at frequency 5 each score -3.0 twice, -6.0 together; the word wins and route_end_
    // holds its last index.
    for (std::size_t idx = n; idx-- > 0;) {
      bool any = false;
      double best = 0;
      std::size_t best_x = idx;
      std::int64_t node = 0;
      for (std::size_t x = idx; x < n; ++x) {
        node = dict_.child(static_cast<std::uint32_t>(node), cps_[begin + x]);
        // No dictionary word continues this way, so longer ranges cannot match either.
        if (node < 0) break;
        auto u = static_cast<std::size_t>(node);
        if (dict_.node_freq(u) == 0) continue;
        double p = dict_.node_log_freq(u) - log_total + route_prob_[x + 1];
        if (!any || p >= best) {  // on a tie the longer word wins
          best = p;
          best_x = x;
          any = true;
        }
      }
      // A character that starts no known word stands alone and is scored as if its frequency were
      // 1.
      if (!any) best = 0.0 - log_total + route_prob_[idx + 1];
      route_prob_[idx] = best;
      route_end_[idx] = best_x;
    }

    std::size_t buf = begin;  // start of a run of single characters
    bool in_buf = false;
    auto flush = [&](std::size_t stop) {
      if (!in_buf) return;
      in_buf = false;
      if (stop - buf == 1) {
        out_.emplace_back(buf, stop);
      } else if (freq(buf, stop) == 0) {
        guess(buf, stop);
      } else {
        // The run is a known word, but the route found its single characters more probable, so it
        // stays split.
        for (std::size_t k = buf; k < stop; ++k) out_.emplace_back(k, k + 1);
      }
    };
    for (std::size_t x = 0; x < n;) {
      std::size_t y = route_end_[x] + 1;
      if (y - x == 1) {
        if (!in_buf) {
          buf = begin + x;
          in_buf = true;
        }
      } else {
        // Emits the pending singles first, to keep the output in text order.
        flush(begin + x);
        out_.emplace_back(begin + x, begin + y);
      }
      x = y;
    }
    flush(end);
  }

  // Words of a run the dictionary does not know: Chinese characters by the
  // position model; Latin letters and numbers (with a decimal part and a
  // percent sign) as words; anything between them as one piece.
  void guess(std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    // Start of the pending stretch that is neither Chinese nor alphanumeric.
    std::size_t other = begin;
    auto flush_other = [&](std::size_t stop) {
      if (stop > other) out_.emplace_back(other, stop);
    };
    while (i < end) {
      if (is_han(cps_[i])) {
        flush_other(i);
        std::size_t j = i;
        while (j < end && is_han(cps_[j])) ++j;
        viterbi(i, j);
        i = other = j;
      } else if (is_ascii_alnum(cps_[i])) {
        flush_other(i);
        std::size_t j = i;
        while (j < end && is_ascii_alnum(cps_[j])) ++j;
        // Takes a point only when a digit follows. "3.14%" becomes one piece, while "1.2.3" gives
        // "1.2", "." and "3".
        if (j + 1 < end && cps_[j] == '.' && cps_[j + 1] >= '0' && cps_[j + 1] <= '9') {
          j += 2;
          while (j < end && cps_[j] >= '0' && cps_[j] <= '9') ++j;
        }
        if (j < end && cps_[j] == '%') ++j;
        out_.emplace_back(i, j);
        i = other = j;
      } else {
        ++i;
      }
    }
    flush_other(end);
  }

  // Finds the most probable state sequence for a non-empty run. Scores are logs, so they add; the
  // entry for character t in state y is at t * 4 + y, and back_ remembers the state before it.
  void viterbi(std::size_t begin, std::size_t end) {
    std::size_t n = end - begin;
    prob_.assign(n * 4, 0.0);
    back_.assign(n * 4, 0);
    for (int y = 0; y < 4; ++y) prob_[y] = dict_.start(y) + dict_.emit(y, cps_[begin]);
    for (std::size_t t = 1; t < n; ++t) {
      for (int y = 0; y < 4; ++y) {
        double em = dict_.emit(y, cps_[begin + t]);
        int best_state = -1;
        double best = 0;
        for (int y0 : kPrevious[y]) {
          double p = prob_[(t - 1) * 4 + y0] + dict_.trans(y0, y) + em;
          // Equal scores go to the higher state letter, which makes the result independent of the
          // order in kPrevious: for E, a tie between B and M goes to M.
          if (best_state < 0 || p > best || (p == best && kStateName[y0] > kStateName[best_state])) {
            best = p;
            best_state = y0;
          }
        }
        prob_[t * 4 + y] = best;
        back_[t * 4 + y] = static_cast<std::uint8_t>(best_state);
      }
    }
    // The last character ends a word or stands alone; on a tie 'S' wins.
    int state = prob_[(n - 1) * 4 + S] >= prob_[(n - 1) * 4 + E] ? S : E;
    states_.assign(n, 0);
    // Follows the remembered states back from the last character; the value read at t = 0 is not
    // used.
    for (std::size_t t = n; t-- > 0;) {
      states_[t] = static_cast<std::uint8_t>(state);
      state = back_[t * 4 + state];
    }
    std::size_t word_begin = 0;
    std::size_t next = 0;
    // Turns states into ranges: B M E S over four characters gives [0, 3) and [3, 4).
    for (std::size_t i = 0; i < n; ++i) {
      switch (states_[i]) {
        case B:
          word_begin = i;
          break;
        case E:
          out_.emplace_back(begin + word_begin, begin + i + 1);
          next = i + 1;
          break;
        case S:
          out_.emplace_back(begin + i, begin + i + 1);
          next = i + 1;
          break;
        default:
          break;
      }
    }
    if (next < n) out_.emplace_back(begin + next, end);
  }

  const Dictionary& dict_;
  const std::vector<char32_t>& cps_;
  std::vector<Span> out_;
  std::vector<double> route_prob_;
  std::vector<std::size_t> route_end_;
  std::vector<double> prob_;
  std::vector<std::uint8_t> back_;
  std::vector<std::uint8_t> states_;
};

}  // namespace

// The pieces cover the decoded text without gaps, white space and punctuation included, so joining
// them gives it back.
std::vector<std::string> cut(std::string_view text) {
  auto d = decode(text);
  std::vector<std::string> out;
  for (auto [b, e] : Cutter(dictionary(), d).cut()) out.emplace_back(d.slice(b, e));
  return out;
}

std::vector<std::string> cut_for_search(std::string_view text) {
  const auto& dict = dictionary();
  auto d = decode(text);
  std::vector<std::string> out;
  for (auto [b, e] : Cutter(dict, d).cut()) {
    std::size_t len = e - b;
    for (std::size_t gram : {std::size_t{2}, std::size_t{3}}) {
      // A word is not repeated as its own part. A four-character word is tested for three pairs
      // and two triples, and the whole word follows the parts that were found.
      if (len <= gram) continue;
      for (std::size_t i = b; i + gram <= e; ++i) {
        if (dict.freq(d.cps.data() + i, gram) != 0) out.emplace_back(d.slice(i, i + gram));
      }
    }
    out.emplace_back(d.slice(b, e));
  }
  return out;
}

std::optional<std::string> word_tag(std::string_view word) {
  const auto& dict = dictionary();
  auto d = decode(word);
  auto node = dict.find(d.cps.data(), d.cps.size());
  // Node 0 is the empty word and a negative value means no such path. A mere prefix of longer
  // words has a node but no tag, and is turned away below.
  if (node <= 0) return std::nullopt;
  const auto* tag = dict.tag(static_cast<std::size_t>(node));
  if (tag == nullptr) return std::nullopt;
  return *tag;
}

std::vector<TaggedWord> cut_tagged(std::string_view text) {
  std::vector<TaggedWord> out;
  for (auto& word : cut(text)) {
    auto tag = word_tag(word);
    if (!tag) {
      bool number = !word.empty(), latin = !word.empty();
      // Bytes are enough here, since those of a non-ASCII character fail both tests.
      for (unsigned char c : word) {
        number = number && ((c >= '0' && c <= '9') || c == '.');
        latin = latin && is_ascii_alnum(c);
      }
      // The order matters: "2024" passes both tests and must be tagged as a number, while "a1"
      // becomes "eng".
      tag = number ? "m" : latin ? "eng" : "x";
    }
    out.push_back({std::move(word), std::move(*tag)});
  }
  return out;
}

// The entry count stated in the data; the call loads the dictionary if nothing has yet.
std::size_t dictionary_size() { return dictionary().words(); }

}  // namespace orvix::util::zh_segment
