// Every fixed text that summaries send to the language model: the templates'
// instructions, their Chinese headings and the texts that frame section,
// merge and final calls. Kept together so that a prompt change is made, and
// reviewed, in one place.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace orvix::summary {

// One summary form offered to clients; `prompt` heads the final call.
struct SummaryTemplate {
  // Unique within TEMPLATES. The overview loads stored summaries under the literal
  // "brief_summary", which is also the first id here, so renaming that entry means changing the
  // overview too. The views point at string literals, which live as long as the program; text
  // built at run time would need an owner that outlives the entry.
  std::string_view id;
  // Display text, free to differ from the id: "job_interview_candidate" is shown as "Job interview
  // (as candidate)".
  std::string_view label;
  // Headings are spelled out inside the text, and ZH_HEADINGS lists them by the same English
  // words, for example "Done" for '## Done'. Rewording a heading here therefore calls for the same
  // change there. Neighbouring literals are joined with nothing between them, so the blank at the
  // end of a source line is part of the prompt.
  std::string_view prompt;
  // Cannot be told from the wording alone: the stand-up prompt mentions speakers yet has false,
  // while the medical prompt does not mention them and has true. The flag must be chosen for each
  // new template.
  bool speaker_based = false;  // organised by speaker: the speaker rules join the prompt
};

// In the order of listing and of the unknown-template message.
inline constexpr std::array<SummaryTemplate, 18> TEMPLATES{{
    {"brief_summary", "Brief summary",
     "Write a 2-3 sentence summary of what is said. Describe the content directly; do not begin with \"The "
     "transcript\", \"This recording\" or \"In this\".",
     false},
    {"detailed_summary", "Detailed summary",
     "Write a detailed summary in markdown: a one-sentence overview, then '## Key points' with 4-8 bullets covering "
     "every main topic, then '## Details' with the important facts, figures and conclusions.",
     false},
    {"summary_based_on_speakers", "Summary by speaker",
     "Summarize per speaker in markdown: one '### <speaker label>' heading per speaker, followed by 1-4 bullets of "
     "what that speaker said or argued. Use the speaker labels exactly as given.",
     true},
    {"daily_standup_meeting", "Daily stand-up",
     "Write stand-up notes in markdown with sections '## Done', '## Next', '## Blockers'. Attribute items to "
     "speakers when it is clear. Write 'None mentioned' for an empty section.",
     false},
    {"group_meeting", "Group meeting",
     "Write group meeting notes in markdown: '## Purpose', '## Discussion' (bullets), '## Decisions', '## Action "
     "items' (owner if stated).",
     false},
    {"brainstorming_meeting", "Brainstorming",
     "Write brainstorming notes in markdown: '## Problem', '## Ideas' (one bullet per distinct idea), '## Favoured "
     "directions', '## Open questions'.",
     false},
    {"job_interview_candidate", "Job interview (as candidate)",
     "Summarize the interview for the candidate in markdown: '## Role and company', '## Questions asked', '## How I "
     "answered', '## Next steps', '## Things to follow up'.",
     false},
    {"job_interview_interviewer", "Job interview (as interviewer)",
     "Write interviewer notes in markdown: '## Candidate background', '## Strengths', '## Concerns', '## Notable "
     "answers', '## Recommendation' (only if the transcript supports one).",
     false},
    {"casual_discussion", "Casual conversation",
     "Summarize the conversation in a short friendly paragraph, then list the topics touched on as bullets.", false},
    {"one_on_one_interview", "1-on-1 interview",
     "Summarize the 1-on-1 in markdown: '## Context', then '## Q&A' pairing each main question with the speaker's "
     "answer, then '## Takeaways'. Use the speaker labels as given.",
     true},
    {"meeting_discussion", "Meeting discussion",
     "Write meeting notes in markdown: '## Highlights' (bullets), '## Decisions', '## Action items'. Write 'None "
     "mentioned' for an empty section.",
     false},
    {"journalistic_interview", "Journalistic interview",
     "Write research-interview notes in markdown: '## Subject', '## Key claims' (attributed to speakers), '## "
     "Quotes' (2-4 short verbatim quotes from the transcript), '## Facts to verify'.",
     true},
    {"medical", "Medical consultation",
     "Write consultation notes in markdown: '## Reason for visit', '## Symptoms and history', '## Assessment', '## "
     "Plan'. Only record what is stated; do not add diagnoses or advice of your own.",
     true},
    {"lecture", "Lecture",
     "Write lecture notes in markdown: '## Topic', '## Main concepts' (bullet per concept with a one-line "
     "explanation), '## Examples', '## Summary'.",
     false},
    {"course_student", "Course (for students)",
     "Write study notes for a student in markdown: '## What this class covered', '## Key terms', '## Things to "
     "remember', '## Possible exam questions'.",
     false},
    {"course_professor", "Course (for teachers)",
     "Write a teaching recap in markdown: '## Learning objectives covered', '## Student questions and confusion "
     "points', '## Follow-up for next class'.",
     false},
    {"podcast_summary", "Podcast",
     "Write podcast show notes in markdown: a 2-sentence episode description, '## Topics' (bullets), '## Guest and "
     "host takeaways' (by speaker), '## Notable quotes'.",
     true},
    {"investor_meeting", "Investor meeting",
     "Write investor-meeting notes in markdown: '## Company and ask', '## Metrics mentioned' (exact figures), '## "
     "Investor questions', '## Concerns', '## Next steps'.",
     false},
}};

// English headings of the templates and their Chinese forms, applied in this
// order (longer headings before the shorter ones they begin with).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 53> ZH_HEADINGS{{
    {"Key points", "要点"},
    {"Details", "细节"},
    {"Done", "已完成"},
    {"Next steps", "下一步"},
    {"Next", "接下来"},
    {"Blockers", "阻碍"},
    {"Purpose", "目的"},
    {"Discussion", "讨论"},
    {"Decisions", "决定"},
    {"Action items", "待办事项"},
    {"Problem", "问题"},
    {"Ideas", "想法"},
    {"Favoured directions", "倾向的方向"},
    {"Open questions", "待解决的问题"},
    {"Role and company", "岗位与公司"},
    {"Questions asked", "被问到的问题"},
    {"How I answered", "我的回答"},
    {"Things to follow up", "需要跟进的事"},
    {"Candidate background", "候选人背景"},
    {"Strengths", "优势"},
    {"Concerns", "顾虑"},
    {"Notable answers", "值得注意的回答"},
    {"Recommendation", "建议"},
    {"Context", "背景"},
    {"Q&A", "问答"},
    {"Takeaways", "收获"},
    {"Highlights", "重点"},
    {"Subject", "受访对象"},
    {"Key claims", "主要观点"},
    {"Quotes", "原话"},
    {"Facts to verify", "待核实的事实"},
    {"Reason for visit", "就诊原因"},
    {"Symptoms and history", "症状与病史"},
    {"Assessment", "评估"},
    {"Plan", "计划"},
    {"Topic", "主题"},
    {"Main concepts", "主要概念"},
    {"Examples", "例子"},
    {"Summary", "总结"},
    {"What this class covered", "本节课内容"},
    {"Key terms", "关键术语"},
    {"Things to remember", "需要记住的"},
    {"Possible exam questions", "可能的考题"},
    {"Learning objectives covered", "已覆盖的学习目标"},
    {"Student questions and confusion points", "学生的问题与困惑"},
    {"Follow-up for next class", "下节课跟进"},
    {"Topics", "话题"},
    {"Guest and host takeaways", "嘉宾与主持人的观点"},
    {"Notable quotes", "精彩语录"},
    {"Company and ask", "公司与诉求"},
    {"Metrics mentioned", "提到的数据"},
    {"Investor questions", "投资人的问题"},
    {"None mentioned", "未提及"},
}};

// Texts framing the model calls of an asset summary; "{}" are filled in order.
inline constexpr std::string_view kSectionInstruction =
    "Summarize this section of a longer transcript in 2-4 sentences. Keep names, figures and decisions. {} {}";
// Has no blank at either end, unlike kSpeakerNote, so the text around it must supply the spacing,
// as the blank between the two {} of kSectionInstruction does.
inline constexpr std::string_view kSpeakerAttribution = "Attribute statements to the speaker labels.";
// Takes two values, like kSectionInstruction. The wording promises consecutive parts and asks for
// a result in order, so the summaries have to be handed over in the order of the recording. Names,
// figures and decisions are asked for again because this step can only keep what the section
// summaries kept.
inline constexpr std::string_view kMergeInstruction =
    "These are summaries of consecutive parts of one recording. Merge them into one summary of 3-5 sentences, in "
    "order. Keep names, figures and decisions. {} {}";
// Complements unsupported_figures, which looks at numbers alone: an invented speaker or source
// passes that check, so the prompt has to forbid it. It holds no {} and can be inserted as it is.
inline constexpr std::string_view kFactsRule =
    "Use only facts stated in the transcript: never guess who the speakers are, the event, the date or the source. "
    "Output only the result.";
// The leading blank is needed where the note directly follows another text, as in the two
// adjoining {} of kFinalSystemPrompt. The one {} takes all labels as a single string, so they must
// be joined beforehand.
inline constexpr std::string_view kSpeakerNote =
    " The only speakers are: {}. Use exactly these labels; never rename them or add people who are only mentioned.";
// Takes four values, and the first two touch. A second value that brings its own leading blank
// reads on naturally, and an empty one leaves no double blank: "A", "", "B", "C" gives "A B C",
// and "A", " N", "B", "C" gives "A N B C".
inline constexpr std::string_view kFinalSystemPrompt = "{}{} {} {}";
// The values are the file name, then the transcript. They are matched by position alone, so
// swapping them would go unnoticed by the compiler and put the transcript behind "File:".
inline constexpr std::string_view kSinglePieceMessage = "File: {}\n\nTranscript:\n{}";
// Takes its values in the same order as kSinglePieceMessage, name first and body second. The extra
// sentence tells the model that it reads summaries and not the spoken words, and that the parts
// follow one another.
inline constexpr std::string_view kLongMessage =
    "File: {}\n\nThe recording is long; these are summaries of its consecutive parts:\n{}";
// Number first, then the text: 2 and "Budget agreed." give "[Part 2] Budget agreed.".
inline constexpr std::string_view kPartTag = "[Part {}] {}";
// The first value opens the text and the warning follows after one blank. The second is the whole
// list in one string, whereas unsupported_figures returns separate strings, so they need joining
// first: "P" and "42, 97" end in "not in the transcript: 42, 97.".
inline constexpr std::string_view kFigureRetry = "{} Do not write these numbers, they are not in the transcript: {}.";

// Stock openings cut from a reply: a subject, then one of the verb phrases.
inline constexpr std::array<std::string_view, 11> kOpeningSubjects{
    "the transcript", "this transcript", "the provided transcript", "the recording", "this recording", "the video",
    "this video",     "the audio",       "this audio",              "the conversation", "this conversation"};
// Each phrase ends in a blank, so that it matches whole words only and the cut also takes the gap
// before the next word. The subjects have no such blank, so the one between subject and verb has
// to be handled apart. Both lists are in lower case, and "The recording discusses budgets" matches
// only when compared without regard to case; what remains is "budgets".
inline constexpr std::array<std::string_view, 9> kOpeningVerbs{"summarizes ", "discusses ",  "describes ",
                                                               "covers ",     "is about ",   "features ",
                                                               "highlights ", "presents ",   "consists of "};

}  // namespace orvix::summary
