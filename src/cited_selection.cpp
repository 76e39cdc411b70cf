// Which excerpts answer a question: the model's two-line pick, narrowed or
// widened by word checks against the question, the excerpts and the library.
#include <algorithm>

#include "cited.hpp"
#include "cited_internal.hpp"
#include "log.hpp"
#include "search/excerpts.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::cited {
namespace {

using detail::kLogTarget;

// Judges by the first character alone; an empty token is not Han.
bool is_han_token(std::string_view token) {
  auto chars = util::to_utf32(util::first_chars(token, 1));
  return !chars.empty() && is_han_char(chars[0]);
}

// Cuts two characters off the end but keeps at least four, or the whole word if it is shorter:
// "meetings" gives "meetin", "plans" gives "plan", "cat" stays. The check on n keeps the unsigned
// subtraction from wrapping.
std::string stem_of(const std::u32string& word) {
  auto n = word.size();
  return util::to_utf8(std::u32string_view(word).substr(0, std::min(n, std::max<std::size_t>(n >= 2 ? n - 2 : 0, 4))));
}

using detail::contains;

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// Tells which script dominates a text. Digits, punctuation and accented letters count for neither
// side.
struct ScriptCounts {
  std::size_t han = 0;
  std::size_t latin = 0;
};

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts counts;
  for (char32_t c : util::to_utf32(text)) {
    if (is_han_char(c)) ++counts.han;
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) ++counts.latin;
  }
  return counts;
}

// The texts of the listed excerpts, in the excerpts' order, joined with `sep`.
std::string picked_texts(const std::vector<std::int64_t>& picked, const std::vector<Excerpt>& excerpts,
                         std::string_view sep) {
  std::vector<std::string> texts;
  for (const auto& e : excerpts) {
    if (std::find(picked.begin(), picked.end(), e.n) != picked.end()) texts.push_back(e.text);
  }
  return join(texts, sep);
}

// Splits the text afresh on each call; code that tests many terms against one text splits it once
// and calls term_in_text directly.
bool occurs_in(const std::string& term, const std::string& text) {
  return term_in_text(term, tokenize(text), text);
}

std::vector<std::int64_t> all_numbers(const std::vector<Excerpt>& excerpts) {
  std::vector<std::int64_t> out;
  for (const auto& e : excerpts) out.push_back(e.n);
  return out;
}

// A reply with neither label is scanned whole, so a bare "3, 6" still works. If only the topic was
// found, nothing is picked, which keeps a digit inside the topic from being taken for an excerpt
// number.
ExcerptSelection read_selection(std::string_view reply, const std::vector<Excerpt>& excerpts) {
  ExcerptSelection sel;
  sel.topic = reply_field(reply, "TOPIC");
  auto listed = reply_field(reply, "EXCERPTS");
  std::string_view numbers_text = (sel.topic.empty() && listed.empty()) ? reply : std::string_view(listed);
  sel.picked = parse_excerpt_numbers(numbers_text, all_numbers(excerpts));
  return sel;
}

// On a tie the earlier term stays: counts 9, 2, 2 give the second term. A count of zero can win,
// and an empty list gives no result.
std::optional<std::string> smallest_count(const std::vector<std::string>& terms, const MentionCounter& count) {
  std::optional<std::string> best;
  std::int64_t best_count = 0;
  for (const auto& t : terms) {
    auto n = count(t);
    if (!best || n < best_count) {
      best = t;
      best_count = n;
    }
  }
  return best;
}

// Removes only neighbouring repeats. A term that returns later stays, and callers add to the
// missing list through push_unique.
std::vector<std::string> drop_repeats(std::vector<std::string> terms) {
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// A topic token counts when the question holds it: the same token, the same
// stem of a longer Latin word, or (Chinese) as part of the question's text.
bool anchored(const std::string& token, const std::vector<std::string>& q_tokens, std::string_view question) {
  if (std::find(q_tokens.begin(), q_tokens.end(), token) != q_tokens.end()) return true;
  if (is_han_token(token)) return contains(question, token);
  auto chars = util::to_utf32(token);
  // Words of up to three letters have to match exactly, as a stem that short would tell little.
  if (chars.size() <= 3) return false;
  return std::any_of(q_tokens.begin(), q_tokens.end(), [&](const std::string& q) {
    auto qc = util::to_utf32(q);
    // Words of four to six letters are cut to their first four, so "plan" and "plans" share the
    // stem "plan".
    return qc.size() > 3 && !is_han_token(q) && stem_of(qc) == stem_of(chars);
  });
}

// Puts one yes-or-no question to the model about the picked texts. A failed call or any reply that
// does not begin with YES counts as no.
bool names_one(const std::string& data_dir, const std::string& kind, const std::string& picked_joined) {
  const std::string system = "You check recordings. Reply with exactly one word: YES or NO.";
  auto user = "Excerpts:\n" + picked_joined + "\n\nDo these excerpts name or describe at least one example of \"" + kind +
              "\"? Something of another kind does not count. YES or NO?";
  std::string out;
  try {
    out = ask_short(data_dir, system, user, 4);
  } catch (const std::exception&) {
    out.clear();
  }
  out = detail::trim_white_space(out);
  log::debug(kLogTarget, "names_one kind={} out={}", kind, out);
  return reply_reads_as(out, "YES");
}

// Used when the model finds the subject in the excerpts as a whole: no single pick can be trusted
// over the others, so all are taken. never_said is left as it was.
void confirm_all(ExcerptSelection& sel, const std::string& what, const std::vector<Excerpt>& excerpts) {
  sel.confirmed = what;
  sel.picked = all_numbers(excerpts);
  sel.missing.clear();
}

}  // namespace

// Chinese terms are looked up in text and other terms in tokens, so both arguments must come from
// the same passage.
bool term_in_text(std::string_view term, const std::vector<std::string>& tokens, std::string_view text) {
  if (is_han_token(term)) {
    // Speakers often make a year-on-year or month-on-month comparison without the formal term, so
    // naming the earlier period counts as saying it.
    if (term == "同比" && (contains(text, "同期") || contains(text, "去年"))) return true;
    if (term == "环比" && (contains(text, "上个月") || contains(text, "上月") || contains(text, "上季度") ||
                           contains(text, "上一季度"))) {
      return true;
    }
    if (contains(text, term)) return true;
    auto chars = util::to_utf32(term);
    // A two-character term the dictionary does not know may be a chance cut by the segmenter, so
    // its characters may stand apart in the text. A dictionary word has to occur whole.
    if (chars.size() != 2 || util::zh_segment::word_tag(term)) return false;
    return contains(text, util::to_utf8(chars.substr(0, 1))) && contains(text, util::to_utf8(chars.substr(1, 1)));
  }
  // Forms under four characters must equal a token, since a short prefix would match too much.
  // Longer ones match by stem: "budget" is cut to "budg" and so matches "budgeting".
  for (const auto& form : word_forms(term)) {
    auto chars = util::to_utf32(form);
    if (chars.size() < 4) {
      if (std::find(tokens.begin(), tokens.end(), form) != tokens.end()) return true;
      continue;
    }
    auto stem = stem_of(chars);
    if (std::any_of(tokens.begin(), tokens.end(),
                    [&](const std::string& t) { return t == form || t.starts_with(stem); })) {
      return true;
    }
  }
  return false;
}

// Finds the word right after a question word. The flag is true when the answer should name an
// example of that kind: tokens "which", "printer" add printer with true, while "how", "many" add
// many with false. select_excerpts keeps all these words out of the topic words and puts only the
// flagged ones to the model.
std::vector<std::pair<std::string, bool>> asked_kinds(std::string_view question) {
  static const std::vector<std::string_view> kNotPlain = {
      "is",   "are", "was",  "were",  "am",    "be",   "do", "does", "did", "has", "have", "had", "can", "could",
      "will", "would", "should", "shall", "may", "might", "must", "the", "a", "an", "of", "to", "in", "on",
      "about", "else", "if", "it", "they", "we", "you", "he", "she", "i", "there", "this", "that", "s"};
  auto tokens = tokenize(question);
  std::vector<std::pair<std::string, bool>> out;
  auto add = [&](const std::string& word, bool flag) {
    // A repeated word keeps the flag of its first appearance.
    if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == word; })) out.emplace_back(word, flag);
  };
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const auto& prev = tokens[i - 1];
    const auto& next = tokens[i];
    bool plain = !is_han_token(next) && std::find(kNotPlain.begin(), kNotPlain.end(), next) == kNotPlain.end();
    if (plain && (prev == "what" || prev == "which" || prev == "whose")) {
      add(next, true);
    } else if (plain && (prev == "how" || prev == "who")) {
      add(next, false);
    } else if (is_han_token(prev) && prev.starts_with("哪") && is_han_token(next)) {
      // The prefix test also covers longer forms such as 哪些 and 哪个.
      add(next, true);
    }
  }
  return out;
}

// "[3] (Weekly sync, 00:12) text" gives "Weekly sync". Without the bracketed header there is no
// label.
std::optional<std::string> source_label(std::string_view text) {
  auto open = text.find("] (");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = text.find(") ", open + 3);
  if (close == std::string_view::npos) return std::nullopt;
  auto label = text.substr(open + 3, close - open - 3);
  // Cutting at the last comma keeps a label that has commas of its own.
  if (auto comma = label.rfind(", "); comma != std::string_view::npos) label = label.substr(0, comma);
  return std::string(label);
}

// Wants the question's Chinese nouns to appear in the picked excerpts. When some are absent it
// first adds excerpts from the same sources, then switches to excerpts that hold all the nouns,
// and only then gives up on the picks. Each stage runs only if the one before left a noun absent.
void evidence_check(ExcerptSelection& sel, std::string_view question, const std::vector<Excerpt>& excerpts) {
  if (sel.picked.empty()) return;
  std::vector<std::string> bodies;
  for (const auto& e : excerpts) {
    if (std::find(sel.picked.begin(), sel.picked.end(), e.n) == sel.picked.end()) continue;
    // The header is cut off so that a source's title does not sway the script count.
    auto cut = e.text.find(") ");
    bodies.push_back(cut == std::string::npos ? e.text : e.text.substr(cut + 2));
  }
  auto counts = count_scripts(join(bodies, "\n"));
  // The nouns are Chinese, so the check applies only where Chinese characters are at least as many
  // as Latin letters.
  if (counts.han == 0 || counts.han < counts.latin) return;
  auto nouns = question_nouns(question);
  auto absent_from = [&](const std::string& evidence) {
    auto tokens = tokenize(evidence);
    std::vector<std::string> absent;
    for (const auto& noun : nouns) {
      if (!term_in_text(noun, tokens, evidence)) absent.push_back(noun);
    }
    return absent;
  };
  auto absent = absent_from(util::to_lower_unicode(picked_texts(sel.picked, excerpts, "\n")));
  if (absent.empty()) return;
  // Collected before the loop below adds picks, so the set of allowed sources stays fixed while
  // the selection grows.
  std::vector<std::string> sources;
  for (const auto& e : excerpts) {
    if (std::find(sel.picked.begin(), sel.picked.end(), e.n) == sel.picked.end()) continue;
    if (auto label = source_label(e.text)) sources.push_back(*label);
  }
  bool widened = false;
  for (const auto& e : excerpts) {
    if (std::find(sel.picked.begin(), sel.picked.end(), e.n) != sel.picked.end()) continue;
    auto label = source_label(e.text);
    if (!label || std::find(sources.begin(), sources.end(), *label) == sources.end()) continue;
    auto lower = util::to_lower_unicode(e.text);
    if (std::any_of(absent.begin(), absent.end(), [&](const std::string& n) { return contains(lower, n); })) {
      // The number goes to the end of the list; picked_texts follows the excerpts' own order, so
      // the joined text is not affected.
      sel.picked.push_back(e.n);
      widened = true;
    }
  }
  if (widened) absent = absent_from(util::to_lower_unicode(picked_texts(sel.picked, excerpts, "\n")));
  if (absent.empty()) return;
  std::vector<std::int64_t> holding_all;
  for (const auto& e : excerpts) {
    auto lower = util::to_lower_unicode(e.text);
    // nouns cannot be empty here, as absent would then have been empty too. This test wants each
    // noun written out in one excerpt, without the looser matches of term_in_text.
    if (std::all_of(nouns.begin(), nouns.end(), [&](const std::string& n) { return contains(lower, n); })) {
      holding_all.push_back(e.n);
    }
  }
  if (!holding_all.empty()) {
    // Replaces the earlier picks altogether, even with excerpts from other sources.
    sel.picked = holding_all;
    return;
  }
  log::debug(kLogTarget, "question noun not in the evidence missing={}", nlohmann::json(absent).dump());
  empty_with_reasons(sel, absent);
}

// No value means the model gave no selection; a value with empty picks means the excerpts do not
// answer. The word checks run first and fill key, never_said and missing. Further model calls then
// decide whether absent words really matter.
std::optional<ExcerptSelection> select_excerpts(const std::string& data_dir, std::string_view question,
                                                std::string_view excerpts_text, const std::vector<Excerpt>& excerpts,
                                                const MentionCounter& mentions) {
  auto reply = ask_excerpt_selection(data_dir, question, excerpts_text);
  if (!reply) return std::nullopt;
  auto sel = read_selection(*reply, excerpts);
  auto q_tokens = tokenize(question);
  std::vector<std::string> texts;
  for (const auto& e : excerpts) texts.push_back(e.text);
  auto candidate = join(texts, " ");
  auto counts = count_scripts(candidate);
  std::vector<std::string> asked;
  for (const auto& [word, flag] : asked_kinds(question)) asked.push_back(word);
  // The counts cover all candidate excerpts, not just the picks. Asked kinds are left out because
  // an answer may give an example without saying the kind; names_one deals with those.
  auto topic_word = [&](const std::string& t) { return is_topic_word(t, counts.han, counts.latin, asked); };

  std::vector<std::string> topic_terms;
  for (const auto& t : tokenize(sel.topic)) {
    // Drops words the model brought in itself, which would otherwise be demanded of the excerpts.
    if (anchored(t, q_tokens, question) && topic_word(t)) topic_terms.push_back(t);
  }
  topic_terms = drop_repeats(std::move(topic_terms));

  // The rarest topic term says most about what is asked, so it becomes the key the picks must
  // contain.
  sel.key = smallest_count(topic_terms, mentions);
  // Without a usable topic, the Chinese words of the question stand in, generic nouns excepted.
  // The key may still be empty afterwards.
  if (!sel.key) {
    std::vector<std::string> han_terms;
    for (const auto& t : q_tokens) {
      if (is_han_token(t) && topic_word(t) && !is_generic_noun(t)) han_terms.push_back(t);
    }
    sel.key = smallest_count(han_terms, mentions);
  }

  auto candidate_tokens = tokenize(candidate);
  for (const auto& t : q_tokens) {
    if (!topic_word(t)) continue;
    bool is_topic_term = std::find(topic_terms.begin(), topic_terms.end(), t) != topic_terms.end();
    // With a key at hand, a generic noun the topic does not name is too weak to reject on.
    if (is_generic_noun(t) && !is_topic_term && sel.key) continue;
    if (mentions(t) == 0 && !term_in_text(t, candidate_tokens, candidate)) push_unique(sel.never_said, t);
  }

  if (!sel.never_said.empty()) {
    sel.missing = sel.never_said;
    sel.picked.clear();
  } else {
    auto picked_text = picked_texts(sel.picked, excerpts, " ");
    // The key outranks the model's choice. If picks 2 and 5 lack it and only excerpt 4 holds it,
    // the picks become 4.
    if (sel.key && (sel.picked.empty() || !occurs_in(*sel.key, picked_text))) {
      sel.picked.clear();
      for (const auto& e : excerpts) {
        if (occurs_in(*sel.key, e.text)) sel.picked.push_back(e.n);
      }
      if (sel.picked.empty()) push_unique(sel.missing, *sel.key);
      // The picks have changed, so the text for the checks below has to be built again.
      picked_text = picked_texts(sel.picked, excerpts, " ");
    }
    if (!sel.picked.empty()) {
      // Absent topic terms are only noted here; the picks stand until the missing list is weighed
      // below.
      for (const auto& t : topic_terms) {
        if (!occurs_in(t, picked_text)) push_unique(sel.missing, t);
      }
      // With no key to insist on, one topic word of the question found in the picks is enough to
      // keep them.
      if (!sel.key) {
        std::vector<std::string> words;
        for (const auto& t : q_tokens) {
          if (topic_word(t)) words.push_back(t);
        }
        bool none_there = std::none_of(words.begin(), words.end(), [&](const auto& w) { return occurs_in(w, picked_text); });
        if (!words.empty() && none_there) {
          sel.missing = words;
          sel.picked.clear();
        }
      }
    }
  }

  // For a fact question, talks_about_topic is not asked to excuse absent words; they leave it
  // without picks.
  bool fact = search::is_fact_question(question);
  if (!sel.never_said.empty()) {
    auto joined = join(sel.never_said, ", ");
    if (!fact && talks_about_topic(data_dir, joined, excerpts_text)) confirm_all(sel, joined, excerpts);
    names_in_evidence(sel, question, excerpts);
    return sel;
  }
  if (!sel.picked.empty() || fact) {
    if (!sel.missing.empty()) {
      auto joined = join(sel.missing, ", ");
      if (!fact && talks_about_topic(data_dir, joined, excerpts_text)) {
        // The picks already passed the key check, so they are kept as they are, unlike in
        // confirm_all.
        sel.confirmed = joined;
        sel.missing.clear();
      } else {
        sel.picked.clear();
        return sel;
      }
    }
    auto full = picked_texts(sel.picked, excerpts, "\n\n");
    auto kind_text = util::to_lower_unicode(picked_texts(sel.picked, excerpts, " "));
    for (const auto& [word, flag] : asked_kinds(question)) {
      // A kind the picked text states outright needs no model call.
      if (!flag || is_question_word(word) || is_topic_stop_word(word) || contains(kind_text, word)) continue;
      if (names_one(data_dir, word, full)) {
        // confirmed holds one phrase, so a later confirmation replaces an earlier one.
        sel.confirmed = word;
      } else {
        push_unique(sel.missing, word);
        // One kind without an example is enough to empty the picks, and the remaining kinds are
        // not asked about.
        sel.picked.clear();
        break;
      }
    }
    if (fact) evidence_check(sel, question, excerpts);
    names_in_evidence(sel, question, excerpts);
    return sel;
  }
  // Only a question that is not a fact question gets here, with nothing picked. The most specific
  // wording available is checked: missing words, then the topic, then the question itself.
  std::string check = !sel.missing.empty() ? join(sel.missing, ", ") : !sel.topic.empty() ? sel.topic
                                                                                            : std::string(question);
  if (talks_about_topic(data_dir, check, excerpts_text)) confirm_all(sel, check, excerpts);
  names_in_evidence(sel, question, excerpts);
  return sel;
}

// Works from the first reply without asking names_one or talks_about_topic. Script counts come
// from the picked text alone, and the key has no fallback beyond the topic.
std::optional<ExcerptSelection> select_excerpts_for_memory(const std::string& data_dir, std::string_view question,
                                                           std::string_view excerpts_text,
                                                           const std::vector<Excerpt>& excerpts,
                                                           const MentionCounter& mentions) {
  auto reply = ask_excerpt_selection(data_dir, question, excerpts_text);
  if (!reply) return std::nullopt;
  auto sel = read_selection(*reply, excerpts);
  if (!sel.picked.empty()) {
    auto picked_text = picked_texts(sel.picked, excerpts, " ");
    auto counts = count_scripts(picked_text);
    auto lookup_text = picked_text;
    // Chinese terms are sought in this copy, so an underscore between two characters, as in 预_算,
    // does not hide 预算.
    lookup_text.erase(std::remove(lookup_text.begin(), lookup_text.end(), '_'), lookup_text.end());
    auto picked_tokens = tokenize(picked_text);
    auto q_tokens = tokenize(question);
    auto passes = [&](const std::string& t) {
      auto chars = util::to_utf32(t);
      // A word is tested only if the picks are in a script where it could appear; an English
      // question does not fail just because the excerpts are mostly Chinese.
      bool script = is_han_token(t) ? counts.han > 0 : (chars.size() >= 3 && counts.latin >= counts.han);
      return script && !is_topic_stop_word(t) && !is_question_word(t);
    };
    auto present = [&](const std::string& t) { return term_in_text(t, picked_tokens, lookup_text); };
    std::vector<std::string> topic_terms;
    for (const auto& t : tokenize(sel.topic)) {
      // Stricter than anchored: there is no match by stem.
      bool in_question = std::find(q_tokens.begin(), q_tokens.end(), t) != q_tokens.end() ||
                         (is_han_token(t) && contains(question, t));
      if (in_question && passes(t)) topic_terms.push_back(t);
    }
    topic_terms = drop_repeats(std::move(topic_terms));
    sel.key = smallest_count(topic_terms, mentions);
    // An absent key empties the picks, while other absent topic terms are only listed as missing.
    bool empty_it = sel.key && !present(*sel.key);
    for (const auto& t : topic_terms) {
      if (!present(t)) push_unique(sel.missing, t);
    }
    for (const auto& t : q_tokens) {
      if (!passes(t) || std::find(sel.missing.begin(), sel.missing.end(), t) != sel.missing.end()) continue;
      // A word with no mentions that the picks lack as well also empties them.
      if (mentions(t) == 0 && !present(t)) {
        push_unique(sel.missing, t);
        empty_it = true;
      }
    }
    // Done after both loops so that the missing list is complete.
    if (empty_it) sel.picked.clear();
  }
  if (search::is_fact_question(question)) evidence_check(sel, question, excerpts);
  names_in_evidence(sel, question, excerpts);
  return sel;
}

}  // namespace orvix::cited
