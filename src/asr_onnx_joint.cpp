// Joint decoding of neighbouring windows: which windows share one recogniser
// run, and how the words of that run are handed back to the windows.
#include <algorithm>

#include "asr_onnx.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::asr_onnx {
namespace {

constexpr std::int64_t kBatchGap = 12800;   // 0.8 s
constexpr std::int64_t kBatchSpan = 320000;  // 20 s

// A character of one text, lower-cased, and the number of its text.
struct AlignChar {
  char32_t c;
  std::size_t owner;
};

char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::string one;
  util::append_utf8(one, c);
  auto lower = util::to_utf32(util::to_lower_unicode(one));
  return lower.empty() ? c : lower.front();
}

std::vector<AlignChar> align_chars(const std::vector<std::string>& texts) {
  std::vector<AlignChar> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (char32_t c : util::to_utf32(texts[i])) {
      if (util::is_alphanumeric(c)) out.push_back({lower_first(c), i});
    }
  }
  return out;
}

// Every character one of 零 一 二 三 四 五 六 七 八 九 十 百 千 万 亿 两 点 (an empty word counts).
bool is_numeral_word(std::string_view word) {
  static const std::u32string numerals = U"零一二三四五六七八九十百千万亿两点";
  for (char32_t c : util::to_utf32(word)) {
    if (numerals.find(c) == std::u32string::npos) return false;
  }
  return true;
}

// For each word, the window of its first character matched on the cheapest
// edit path between the words' and the windows' characters.
std::vector<std::optional<std::size_t>> match_words(const std::vector<std::string>& words,
                                                    const std::vector<std::string>& window_texts) {
  const auto a = align_chars(words);
  const auto b = align_chars(window_texts);
  const std::size_t rows = a.size() + 1;
  const std::size_t cols = b.size() + 1;
  std::vector<std::uint32_t> d(rows * cols);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return d[i * cols + j]; };
  for (std::size_t i = 0; i < rows; ++i) at(i, 0) = static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j < cols; ++j) at(0, j) = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i < rows; ++i) {
    for (std::size_t j = 1; j < cols; ++j) {
      const std::uint32_t cost = a[i - 1].c == b[j - 1].c ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
    }
  }
  std::vector<std::optional<std::size_t>> mapped(words.size());
  std::size_t i = a.size();
  std::size_t j = b.size();
  while (i > 0 && j > 0) {
    const std::uint32_t cost = a[i - 1].c == b[j - 1].c ? 0 : 1;
    if (at(i, j) == at(i - 1, j - 1) + cost) {
      mapped[a[i - 1].owner] = b[j - 1].owner;  // walking back, the first character's window wins
      --i;
      --j;
    } else if (at(i, j) == at(i - 1, j) + 1) {
      --i;
    } else {
      --j;
    }
  }
  return mapped;
}

}  // namespace

std::size_t batch_len(const std::vector<std::pair<std::int64_t, std::int64_t>>& windows,
                      const std::vector<bool>& flags, std::size_t first) {
  std::size_t k = 1;
  while (first + k < windows.size() && flags[first + k]) {
    const auto& previous = windows[first + k - 1];
    const auto& next = windows[first + k];
    const std::int64_t gap = std::max<std::int64_t>(next.first - previous.second, 0);
    if (gap > kBatchGap || next.second - windows[first].first > kBatchSpan) break;
    ++k;
  }
  return k;
}

std::vector<std::optional<std::string>> align_words_to_windows(const std::vector<std::string>& words,
                                                               const std::vector<std::string>& window_texts,
                                                               std::size_t count) {
  const auto mapped = match_words(words, window_texts);
  std::vector<std::string> texts(count);
  std::vector<bool> reached(count, false);
  std::size_t cur = 0;
  for (const auto& window : mapped) {
    if (window) {
      cur = *window;
      break;
    }
  }
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& window = mapped[w];
    if (window && *window < count) reached[*window] = true;
    std::size_t destination = window.value_or(cur);
    if (w > 0 && is_numeral_word(words[w]) && (is_numeral_word(words[w - 1]) || words[w - 1] == "之" || !window)) {
      destination = cur;
    }
    if (destination < count) texts[destination] += words[w];
    cur = destination;
  }
  std::vector<std::optional<std::string>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string trimmed(util::trim(texts[i]));
    if (reached[i] || !trimmed.empty()) out[i] = std::move(trimmed);
  }
  return out;
}

std::vector<std::string> split_words_by_window(const std::vector<models::TimedWord>& words,
                                               const std::vector<std::pair<std::int64_t, std::int64_t>>& windows) {
  std::vector<std::string> texts(windows.size());
  if (windows.empty()) return texts;
  std::size_t j = 0;
  for (const auto& word : words) {
    const std::int64_t position = windows.front().first + kSamplesPerMs * word.start_ms;
    while (j + 1 < windows.size() && position >= (windows[j].second + windows[j + 1].first) / 2) ++j;
    if (!texts[j].empty()) texts[j] += ' ';
    texts[j] += word.text;
  }
  return texts;
}

}  // namespace orvix::asr_onnx
