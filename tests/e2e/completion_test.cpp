// The completion scripts as the shells load them: bash completing through its completion
// function, zsh and fish at least loading theirs, and the account's slugs from one request.
#include <unistd.h>

#include "signed_in.h"

namespace e2e {
namespace {

bool haveShell(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

class CompletionTest : public SignedInTest {
 protected:
  // Sources the bash script and prints what completing `line` (words split at blanks; a
  // trailing blank starts a new word) offers, one per line, sorted.
  RunResult completeInBash(const std::string& line) {
    RunResult script = tl({"completion", "bash"});
    EXPECT_EQ(script.exit_code, 0) << script.describe();
    EXPECT_TRUE(writeFile(home() + "/tolvane.bash", script.out));
    const std::string program =
        "source \"$HOME/tolvane.bash\"\n"
        "read -ra COMP_WORDS <<<\"$LINE\"\n"
        "[[ \"$LINE\" == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_WORDS[0]=\"$CLIENT\"\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_tolvane\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    return tl({"-c", program},
              {.env = {{"LINE", line}, {"CLIENT", TOLVANE_BIN}}, .program = "/bin/bash"});
  }
};

TEST_F(CompletionTest, BashCompletesCommandsSubcommandsFlagsAndValues) {
  struct Case {
    std::string line;
    std::string offered;
  };
  const Case cases[] = {
      {"tolvane ser", "service\nservices\n"},
      {"tolvane service st", "start\nstatus\nstop\n"},
      {"tolvane service pull web --v", "--volume\n"},
      // A flag's value: the words it may be, after a flag that took its own value.
      {"tolvane service logs web --tail 5 --level w", "warn\n"},
      {"tolvane project env default cr", "create\n"},
      {"tolvane mcp --tools account,bu", "account,builds\n"},
      {"tolvane setup agent --agent cl", "claude-code\n"},
      // Aliases are not offered, and nothing follows a word that takes no more.
      {"tolvane tok", "token\n"},
      {"tolvane version ", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = completeInBash(c.line);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, c.offered) << r.describe();
  }
}

TEST_F(CompletionTest, ServiceAndProjectSlugsComeFromTheAccountOrNotAtAll) {
  setServices(nlohmann::json::array({{{"id", "svc_1"}, {"slug", "web"}, {"image", "img"}},
                                     {{"id", "svc_2"}, {"slug", "worker"}, {"image", "img"}}}));
  RunResult r = completeInBash("tolvane service status w");
  EXPECT_EQ(r.out, "web\nworker\n") << r.describe();
  EXPECT_EQ(completeInBash("tolvane deploy --project d").out, "default\n");

  // Signed out, or the API unreachable: nothing, at once, and not a word on the terminal.
  RunResult out = tl({"__complete", "services"}, {.unset = {"TOLVANE_TOKEN"}});
  EXPECT_EQ(out.exit_code, 0) << out.describe();
  EXPECT_EQ(out.out + out.err, "");
  RunResult down = tl({"__complete", "services"}, {.env = {{"TOLVANE_API", "http://127.0.0.1:9"}}});
  EXPECT_EQ(down.exit_code, 0) << down.describe();
  EXPECT_EQ(down.out + down.err, "");
}

TEST_F(CompletionTest, ZshAndFishLoadTheirScripts) {
  RunResult bad = tl({"completion", "tcsh"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: usage: tolvane completion bash|zsh|fish\n");
  if (haveShell("/usr/bin/zsh")) {
    ASSERT_TRUE(writeFile(home() + "/_tolvane", tl({"completion", "zsh"}).out));
    RunResult z = tl({"-f", "-c",
                      "autoload -U compinit && compinit -u -D && source \"$HOME/_tolvane\" && "
                      "print -r -- $_comps[tolvane]"},
                     {.program = "/usr/bin/zsh"});
    EXPECT_EQ(z.out, "_tolvane\n") << z.describe();
  }
  if (haveShell("/usr/bin/fish")) {
    ASSERT_TRUE(writeFile(home() + "/tolvane.fish", tl({"completion", "fish"}).out));
    RunResult f =
        tl({"--no-config", "-c", "source $HOME/tolvane.fish; complete -C 'tolvane service st'"},
           {.program = "/usr/bin/fish"});
    EXPECT_EQ(f.out, "start\nstatus\nstop\n") << f.describe();
  }
}

}  // namespace
}  // namespace e2e
