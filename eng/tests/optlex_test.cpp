// The option-string lexer: token kinds and texts, look-ahead, walking ahead, the two slots and long tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "optlex.h"

namespace {

using Tokens = std::vector<std::pair<int32_t, std::string>>;

// Every token of a text up to and including the end.
Tokens all_tokens(const char *text) {
  optlex_t *lex = optlexnew();
  EXPECT_NE(lex, nullptr);
  EXPECT_EQ(optlexset(lex, text), 0);
  Tokens out;
  for (int i = 0; i < 64; i++) {
    optlex_tok_t *t = optlextok(lex, 0);
    if (t->kind == OPTLEX_END) {
      out.emplace_back(OPTLEX_END, "");
      break;
    }
    out.emplace_back(t->kind, std::string(t->text, t->length));
  }
  optlexfree(lex);
  return out;
}

constexpr int32_t P = OPTLEX_PUNCT, E = OPTLEX_END, W = OPTLEX_WORD, S = OPTLEX_STRING, N = OPTLEX_NUMBER;

TEST(OptLex, TokensOfTexts) {
  struct Case {
    const char *text;
    Tokens tokens;
  } cases[] = {
      {"A=1", {{W, "A"}, {P, "="}, {N, "1"}, {E, ""}}},
      {"a.b", {{W, "A"}, {P, "."}, {W, "B"}, {E, ""}}},
      {"one,two three\tfour\nfive", {{W, "ONE"}, {W, "TWO"}, {W, "THREE"}, {W, "FOUR"}, {W, "FIVE"}, {E, ""}}},
      // ";" is a token of its own, also right after a word, and ends nothing inside the lexer itself.
      {"a;b", {{W, "A"}, {P, ";"}, {W, "B"}, {E, ""}}},
      {"x=1; y=2", {{W, "X"}, {P, "="}, {N, "1"}, {P, ";"}, {W, "Y"}, {P, "="}, {N, "2"}, {E, ""}}},
      {"'it''s'", {{S, "'it'"}, {S, "'s'"}, {E, ""}}},
      {"'a b, c'", {{S, "'a b, c'"}, {E, ""}}},
      {"\"x;y=z\" w", {{S, "\"x;y=z\""}, {W, "W"}, {E, ""}}},
      {"'abc", {{W, "'ABC"}, {E, ""}}},  // no closing quote: a word
      {"0x1F 64K 12q 3M", {{N, "0x1F"}, {N, "64K"}, {W, "12Q"}, {N, "3M"}, {E, ""}}},
      {"(a b)", {{W, "("}, {W, "A"}, {W, "B"}, {W, ")"}, {E, ""}}},
      {"path=(x,y)", {{W, "PATH"}, {P, "="}, {W, "("}, {W, "X"}, {W, "Y"}, {W, ")"}, {E, ""}}},
      {"a\\nb", {{W, "A\nB"}, {E, ""}}},
      {"a\\tb", {{W, "A\\TB"}, {E, ""}}},
      {"a\\\\nb", {{W, "A\\\nB"}, {E, ""}}},  // the second backslash is held in its turn
      {"ab\\", {{W, "AB\\"}, {E, ""}}},        // a held backslash at the end is stored
      {"'q\\'x", {{S, "'q\\'"}, {W, "X"}, {E, ""}}},  // a backslash does not protect a quote
      {"a\\ b", {{W, "A\\"}, {W, "B"}, {E, ""}}},     // nor a separator
      {"'l1\\nl2'", {{S, "'l1\nl2'"}, {E, ""}}},
      {"", {{E, ""}}},
      {"  ,\t\n ", {{E, ""}}},
      {"a\xff" "b", {{W, "A"}, {E, ""}}},  // the byte 0xFF ends the text
  };
  for (const auto &c : cases) EXPECT_EQ(all_tokens(c.text), c.tokens) << '[' << c.text << ']';
}

TEST(OptLex, PeekLeavesThePosition) {
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  optlexset(lex, "libref=x more");
  for (int i = 0; i < 2; i++) {
    optlex_tok_t *t = optlextok(lex, 1);
    EXPECT_STREQ(t->text, "LIBREF");
    EXPECT_EQ(lex->pos, 0);
  }
  EXPECT_STREQ(optlextok(lex, 0)->text, "LIBREF");
  EXPECT_EQ(lex->pos, 6);
  EXPECT_EQ(optlextok(lex, 0)->kind, OPTLEX_PUNCT);
  optlexfree(lex);
}

TEST(OptLex, WalkAheadThenConsume) {
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  optlexset(lex, "server=host.dom port");
  optlex_tok_t *t = optlextok(lex, 1);
  ASSERT_STREQ(t->text, "SERVER");
  std::vector<std::string> walked;
  for (int i = 0; i < 5; i++) {
    t = optlexback(lex, t);
    walked.emplace_back(t->text, t->length);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"=", "HOST", ".", "DOM", "PORT"}));
  EXPECT_EQ(lex->pos, 0);  // nothing consumed
  // A word moves the token before it to the previous slot; "=" and "." replace the current one in place.
  for (const char *want : {"SERVER", "=", "HOST", ".", "DOM", "PORT"}) EXPECT_STREQ(optlextok(lex, 0)->text, want);
  EXPECT_STREQ(lex->prev->text, "DOM");
  optlexset(lex, "a b=");
  optlextok(lex, 0);
  optlextok(lex, 0);
  EXPECT_STREQ(optlextok(lex, 0)->text, "=");
  EXPECT_STREQ(lex->prev->text, "A");
  // Walking over the end keeps answering the end.
  t = optlextok(lex, 1);
  EXPECT_EQ(t->kind, OPTLEX_END);
  EXPECT_EQ(optlexback(lex, t)->kind, OPTLEX_END);
  optlexfree(lex);
}

TEST(OptLex, CallerFieldsLinesAndColumns) {
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  optlexset(lex, "ab\n  cd");
  optlex_tok_t *t = optlextok(lex, 0);
  EXPECT_EQ(t->line, 1);
  EXPECT_EQ(t->column, 1);
  t->cflag = 5;
  t->cvalue = -1;
  t = optlextok(lex, 0);
  EXPECT_STREQ(t->text, "CD");
  EXPECT_EQ(t->line, 2);
  EXPECT_EQ(t->column, 3);
  t = optlexback(lex, nullptr);  // the end; then the slot used for AB is scanned into again
  optlexset(lex, "ef");
  t = optlextok(lex, 0);
  EXPECT_STREQ(t->text, "EF");
  EXPECT_EQ(t->cflag, 0);
  EXPECT_EQ(t->cvalue, 0);
  optlexfree(lex);
}

TEST(OptLex, LongTokenIsCutAtTheBuffer) {
  std::string text(3000, 'q');
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  optlexset(lex, text.c_str());
  optlex_tok_t *t = optlextok(lex, 0);
  EXPECT_EQ(t->length, 2048);
  EXPECT_EQ(t->kind, OPTLEX_WORD);
  EXPECT_EQ(std::string(t->text, 2048), std::string(2048, 'Q'));
  t = optlextok(lex, 0);
  EXPECT_EQ(t->length, 952);
  EXPECT_EQ(std::string(t->text), std::string(952, 'Q'));
  EXPECT_EQ(optlextok(lex, 0)->kind, OPTLEX_END);
  optlexfree(lex);
}

TEST(OptLex, CurrentLexerAndNullLexer) {
  EXPECT_EQ(optlexset(nullptr, "x"), 1);
  EXPECT_EQ(optlexrst(nullptr), 1);
  optlexclr(nullptr);
  optlexfree(nullptr);
  optlex_t *a = optlexnew();
  optlex_t *b = optlexnew();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(optlexcur(), b);
  optlexset(a, "word");
  EXPECT_EQ(optlexrst(a), 0);
  EXPECT_EQ(optlextok(a, 0)->kind, OPTLEX_END);
  optlexset(a, "word");
  optlexclr(a);
  EXPECT_EQ(optlextok(a, 0)->kind, OPTLEX_END);
  optlexfree(a);  // clears the current lexer whichever it was
  EXPECT_EQ(optlexcur(), nullptr);
  optlexfree(b);
}

// A token that reaches the slot's capacity is terminated and classified like any other token, whatever the
// slot held before: a cut run of digits is a number, a cut quoted string a word beginning with its quote.
TEST(OptLex, CutTokensAreTerminatedAndClassified) {
  struct Case {
    std::string text;
    int32_t first_kind;
    std::string first_head;  // the first characters of the first token
    int32_t second_kind;
    size_t second_length;
  } cases[] = {
      {std::string(3000, 'q'), W, "QQQ", W, 952},
      {"'" + std::string(2100, 'a') + "'", W, "'AA", W, 54},
      {std::string(2048, '7') + "99 x", W, "777", N, 2},  // too large for a number
      {std::string(2048, 'b'), W, "BBB", E, 0},
  };
  for (const auto &c : cases) {
    optlex_t *lex = optlexnew();
    ASSERT_NE(lex, nullptr);
    // The slot first holds a quoted string, so a kind left over from it would show.
    optlexset(lex, "'s' 't'");
    optlextok(lex, 0);
    optlextok(lex, 0);
    optlexset(lex, c.text.c_str());
    optlex_tok_t *t = optlextok(lex, 0);
    EXPECT_EQ(t->length, OPTLEX_TEXTSIZE);
    EXPECT_EQ(std::strlen(t->text), size_t{OPTLEX_TEXTSIZE}) << c.text.substr(0, 8);
    EXPECT_EQ(t->kind, c.first_kind) << c.text.substr(0, 8);
    EXPECT_EQ(std::string(t->text, 3), c.first_head);
    t = optlextok(lex, 0);
    EXPECT_EQ(t->kind, c.second_kind) << c.text.substr(0, 8);
    if (c.second_kind != E) {
      EXPECT_EQ(std::strlen(t->text), c.second_length);
    }
    optlexfree(lex);
  }
}

// Each thread has its own current lexer: freeing one thread's lexer leaves another thread's in place.
TEST(OptLex, CurrentLexerIsPerThread) {
  optlex_t *mine = optlexnew();
  ASSERT_NE(mine, nullptr);
  optlex_t *seen_there = mine;
  std::thread other([&] {
    optlex_t *theirs = optlexnew();
    optlexfree(theirs);
    seen_there = optlexcur();
  });
  other.join();
  EXPECT_EQ(seen_there, nullptr);
  EXPECT_EQ(optlexcur(), mine);
  optlexfree(mine);
  EXPECT_EQ(optlexcur(), nullptr);
}

// Random texts of option characters: every scan ends, every token is terminated within its slot and the
// scan reaches the end of the text (run under the sanitizers to catch reads and writes out of bounds).
TEST(OptLex, RandomTextsEndCleanly) {
  const char alphabet[] = "ab09xK=.;,() \t\n'\"\\\xff-+";
  std::mt19937 rng(52);
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  for (int round = 0; round < 2000; round++) {
    std::uniform_int_distribution<int> len(0, round % 50 == 0 ? 5000 : 80);
    std::string text(len(rng), ' ');
    for (auto &ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
    optlexset(lex, text.c_str());
    int tokens = 0;
    for (;; tokens++) {
      ASSERT_LT(tokens, 6000);
      optlex_tok_t *peeked = optlextok(lex, 1);
      int32_t peeked_end = peeked->endpos;
      optlex_tok_t *t = optlextok(lex, 0);
      ASSERT_EQ(t->endpos, peeked_end);
      if (t->kind == OPTLEX_END) break;
      ASSERT_LE(t->length, OPTLEX_TEXTSIZE);
      ASSERT_EQ(std::strlen(t->text), static_cast<size_t>(t->length)) << text;
      ASSERT_GT(t->endpos, 0);
    }
  }
  optlexfree(lex);
}

}  // namespace
