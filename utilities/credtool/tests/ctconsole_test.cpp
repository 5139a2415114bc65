// The password manager's frame and console, run as a child process: option forms and the statuses they end
// with, the start-up flags of a new, a labelled and an old-format database, the console's edge cases as
// scripts with their golden output, the hidden prompts on a pseudo-terminal, and the owner check.
#include <sys/stat.h>

#include "cttest.h"

namespace {

using cttest::run;
using cttest::Result;

struct OptCase {
  const char *what;
  std::vector<std::string> args;  // "DIR" stands for the scratch directory
  int status;
  const char *out;  // a text standard output must hold
};

TEST(CtOptions, FormsAndStatuses) {
  const std::string dir = cttest::scratch("opts");
  const OptCase cases[] = {
      {"-BOTH in capitals on the current directory", {"-BOTH", "."}, 0, "Enter command> "},
      {"-ver 5", {"-ver", "5", "DIR"}, 0, "Enter command> "},
      {"-ver 5.0 before the directory", {"DIR", "-VER", "5.0"}, 0, "Enter command> "},
      {"-ver 6", {"-ver", "6", "DIR"}, 255, "**** ERROR **** -ver value must be 5.00.\n"},
      {"-ver text", {"-ver", "five", "DIR"}, 255, "**** ERROR **** -ver numeric conversion error!\n"},
      {"-ver last", {"DIR", "-ver"}, 255, "Error parsing arguments: Missing argument for option.\n"},
      {"two directories", {"DIR", "DIR"}, 255, "UNRECOGNIZED additional arguments\n"},
      {"-both with -ver", {"-both", "-ver", "5.00", "DIR"}, 255, "ERROR: can not specify -both and -ver together!\n"},
      {"a directory that does not exist", {"DIR/none"}, 1, "Error: directory for password database does not exist\n"},
  };
  for (const OptCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(a == "DIR" ? dir : a == "DIR/none" ? dir + "/none" : a);
    const Result r = run(args, "quit\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("Enter command> "), std::string::npos) << r.out;
    }
  }
}

// A directory without the table: authorized and in the new format, no notice; the command help shows
// chgtimeout. An unlabelled table: the notice, and help leaves chgtimeout out.
TEST(CtStartup, NewDirectoryAndOldFormat) {
  const std::string dir = cttest::scratch("start");
  Result r = run({dir}, "help\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("old format"), std::string::npos) << r.out;
  EXPECT_EQ(r.console(),
            "Enter command> Available commands and (abbreviations).\n"
            "Type 'help \"command\"' for more detail\n"
            "help (?)\nadd\ndelete (del)\nlist (ls)\nchgpass\nchgauth\nchgexpire\nchgtimeout\nauthorize (auth)\n"
            "quit (q)\nimport\nexport\ngroupdef (gpdef)\ngroupdel (gpdel)\ngroupmem (gpmem)\ngroups\nreset\n"
            "chgfail\nchgip\nchgperfclass\nEnter command> ");

  const std::string old = cttest::scratch("oldfmt");
  {
    datest::init();
    pw_db_t *db = nullptr;
    ASSERT_EQ(pwopen(&db, old.c_str(), AC_UPDATE), PW_RC_NOTABLE);
    ASSERT_EQ(pwsetrec(db, "root", "R00tpass", "", 0x04, 86400, "", 0x7FFFFFFF, nullptr), 0);
    ASSERT_EQ(pwcreatelabel(db, "        "), 0);
    ASSERT_EQ(pwclose(db), 0);
  }
  r = run({old}, "help\n");
  EXPECT_EQ(r.status, 0);
  const std::string notice =
      "The password database you are working with is in the old format.\n"
      "This password database will not be subject to new password syntax requirements when changing passwords or "
      "adding users.\n"
      "Other new features either not supported or having minimal support are:\n"
      "     The login timeout feature is not supported.\n\n"
      "     Password history is limited to the current password when changing passwords.\n\n"
      "To convert this password database to the new format:\n"
      "\n"
      "    1) Use the export command on this password database.\n"
      "    2) Restart credtool with a blank password database.\n"
      "    3) Import the password database exported in step 1)\n"
      "Enter command> ";
  EXPECT_NE(r.out.find(notice), std::string::npos) << r.out;
  EXPECT_EQ(r.console().find("chgtimeout"), std::string::npos) << r.out;
}

// -both relabels a table of 5 group slots "Ver 2.10" (whose passwords then skip the format rules); a
// "Ver 5.00" table keeps its label.
TEST(CtStartup, BothRelabelsFiveSlotTables) {
  const std::string v3 = cttest::scratch("both3"), v5 = cttest::scratch("both5");
  Result r = run({v3}, "add bob Bob12345 Bob12345 1 - - - - - 1\n");
  ASSERT_NE(r.console().find("User bob added"), std::string::npos) << r.out;
  r = run({"-ver", "5.00", v5}, "add bob Bob12345 Bob12345 1 - - - - - 1\n");
  ASSERT_NE(r.console().find("User bob added"), std::string::npos) << r.out;
  r = run({"-both", v3}, "");
  r = run({"-both", v5}, "");
  {
    cttest::Table t(v3);
    EXPECT_EQ(t.label(), "Ver 2.10");
  }
  {
    cttest::Table t(v5);
    EXPECT_EQ(t.label(), "Ver 5.00");
  }
  r = run({"-both", v3}, "add amy abc abc 1 - - - - - 1\n");
  EXPECT_NE(r.console().find("User amy added"), std::string::npos) << r.out;
  // Without the format rules a password still holds at most 8 characters: the record keeps 8 and a login
  // refuses a longer one.
  r = run({"-both", v3}, "add cat Abcdefgh1 Abcdefgh1 1 - - - - - 1\nreset amy abcdefghi abcdefghi\n");
  EXPECT_EQ(r.console(), "Enter command> Password Validation Failed: password must contain 6 - 8 characters\n"
                         "Enter command> Password Validation Failed: password must contain 6 - 8 characters\n"
                         "Enter command> ");
}

struct Script {
  const char *what;
  std::string in;
  std::string out;  // standard output from the first prompt on
  std::string err;  // standard error must hold it
};

std::string prompts(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "Enter command> ";
  return s;
}

TEST(CtConsole, EdgeCasesOfTheConsole) {
  const std::string dir = cttest::scratch("console");
  const std::string x600 = "echo" + std::string(503, ' ') + "abcdefgh" + std::string(85, 'z');
  ASSERT_EQ(x600.size(), 600u);
  const Script cases[] = {
      {"names are case-sensitive", "LIST\n", prompts(2), "LIST: invalid command; type '?' for help)\n"},
      {"quit takes no word", "quit now\necho still\n", prompts(2) + "still\n" + prompts(1), "usage: 'quit'\n"},
      {"a quoted word keeps its blank", "echo 'a b'\necho \"c d\"\n", prompts(1) + "a b\n" + prompts(1) + "c d\n" + prompts(1), ""},
      {"two words echo nothing", "echo a b\necho\n", prompts(3), ""},
      {"an unterminated quote runs to the line end", "echo 'a b  \n", prompts(1) + "a b  \n" + prompts(1), ""},
      {"help of one command", "help q\n", prompts(1) + "quit: exits this program\nSyntax: 'quit'\n" + prompts(1), ""},
      {"help by abbreviation", "? del\n", prompts(1) + "deletes a user\nSyntax: 'delete' username [!]\n" + prompts(1), ""},
      {"the help of echo keeps its quotes", "help echo\n",
       prompts(1) + "echo: echos specified text to stdout\nSyntax: 'echo' \"Text to echo\"\n" + prompts(1), ""},
      {"empty and blank lines prompt again", "\n   \t \necho x\n", prompts(3) + "x\n" + prompts(1), ""},
      {"a line of 600 characters: the first 511 count", x600 + "\necho next\n",
       prompts(1) + "abcd\n" + prompts(1) + "next\n" + prompts(1), ""},
      {"echo keeps 127 characters", "echo " + std::string(200, 'e') + "\n",
       prompts(1) + std::string(127, 'e') + "\n" + prompts(1), ""},
      {"a tab inside a word", "echo a\tb\n", prompts(1) + "a\tb\n" + prompts(1), ""},
      {"words beyond maxwords", "help a b\n", prompts(2), "usage: 'help' or '?' [command]\n"},
      {"quit ends the run", "quit\necho never\n", prompts(1), ""},
      {"the end of input at a prompt abandons the command", "add bob\n", prompts(1) + "Enter password for bob> " + prompts(1), ""},
  };
  for (const Script &c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run({dir}, c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console(), c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // help of a word that names no command: the full listing.
  const Result all = run({dir}, "help\n"), none = run({dir}, "help nosuch\n");
  EXPECT_EQ(none.console(), all.console());
}

// Hidden prompts on a terminal: Enter with nothing typed shows the prompt again, the answer is read without
// echo and holds no carriage return; backspace takes a character back.
TEST(CtConsole, HiddenPromptOnATerminal) {
  const std::string dir = cttest::scratch("pty");
  {
    cttest::Pty t({dir});
    ASSERT_TRUE(t.waitfor("Enter command> "));
    t.type("add bob\r");
    ASSERT_TRUE(t.waitfor("Enter password for bob> "));
    t.mark();
    t.type("\r");
    ASSERT_TRUE(t.waitfor("Enter password for bob> ")) << t.all();
    t.type("Bob1234x\x7f" "5\r");
    ASSERT_TRUE(t.waitfor("Verify password>")) << t.all();
    t.type("Bob12345\r");
    ASSERT_TRUE(t.waitfor("Enter authorization level (0 to 7) for bob: > ")) << t.all();
    t.type("5\r\r\r\r\r\r\r");
    ASSERT_TRUE(t.waitfor("User bob added")) << t.all();
    EXPECT_EQ(t.all().find("Bob1234"), std::string::npos) << t.all();
    t.type("quit\r");
    EXPECT_EQ(t.wait(60), 0) << t.all();
  }
  // The password typed is the one kept: an authorization with it succeeds (level 5).
  const Result r = run({dir}, "authorize bob Bob12345\nauthorize bob Bob1234x\n");
  EXPECT_NE(r.console().find("User bob authorized\n"), std::string::npos) << r.out;
  EXPECT_NE(r.console().find("Password not valid for bob\n"), std::string::npos) << r.out;
  // A zero keystroke ends the hidden prompt with nothing: the command is abandoned.
  {
    cttest::Pty t({dir});
    ASSERT_TRUE(t.waitfor("Enter command> "));
    t.type("authorize bob\r");
    ASSERT_TRUE(t.waitfor("Enter password for bob> "));
    t.mark();
    t.type(std::string("Bob\0", 4));
    ASSERT_TRUE(t.waitfor("Enter command> ")) << t.all();
    EXPECT_EQ(t.since().find("authorized"), std::string::npos) << t.all();
    EXPECT_EQ(t.since().find("not valid"), std::string::npos) << t.all();
    t.type("q\r");
    EXPECT_EQ(t.wait(60), 0) << t.all();
  }
}

// The owner token names the account by its first 8 characters upper-cased; the account must also own the
// table's metadata file, or the run is not authorized.
TEST(CtOwner, MetadataFileOfAnotherAccountDoesNotAuthorize) {
  const std::string dir = cttest::scratch("owner");
  Result r = run({dir}, "add bob Bob12345 Bob12345 5 - - - - - 1\n");
  ASSERT_NE(r.console().find("User bob added\n"), std::string::npos) << r.out;
  // The creating account owns the table: a new run is authorized.
  r = run({dir}, "add amy Amy12345 Amy12345 1 - - - - - 1\n");
  EXPECT_NE(r.console().find("User amy added\n"), std::string::npos) << r.out;
  std::string mdf;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".mdf.") != std::string::npos) mdf = e.path().string();
  ASSERT_FALSE(mdf.empty());
  ASSERT_EQ(chown(mdf.c_str(), 65534, static_cast<gid_t>(-1)), 0) << "the test runs as root";
  r = run({dir}, "add cat Cat12345 Cat12345 1 - - - - - 1\ngroupdef g1\n");
  EXPECT_EQ(r.console(),
            prompts(1) +
                "You do not have authorization to the password database.\n"
                "Use the \"authorize\" command to obtain authorization.\n" +
                prompts(1) +
                "You do not have authorization to the password database.\n"
                "   Use the \"authorize\" command to obtain authorization.\n" +
                prompts(1));
  // Authorization by a user of level 4 to 7 still works.
  r = run({dir}, "authorize bob Bob12345\nadd cat Cat12345 Cat12345 1 - - - - - 1\n");
  EXPECT_NE(r.console().find("User bob authorized\n" + prompts(1) + "User cat added\n"), std::string::npos) << r.out;
}

}  // namespace
