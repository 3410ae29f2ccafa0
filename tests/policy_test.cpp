// A policy's text: what an administrator writes by hand reads as meant, and anything else refuses
// the whole file with a message that names the line and the fault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base/policy_format.h"

namespace {

const std::string kBase = "app = /opt/app\nkey = /etc/k.pub\nusers = alice\n";

TEST(Policy, HandWrittenTextsRead) {
  struct Case {
    std::string text;
    Policy want;
  } cases[] = {
      {kBase, {"/opt/app", "/etc/k.pub", {"alice"}, "", 2}},
      {"# for the editors\n\n  \t\nusers\t=\t%editors  \n# key = /wrong\n\tkey=/etc/k.pub\t\n"
       "app   =   /opt/my app#2\nstart = /opt/my app#2/bin/run",
       {"/opt/my app#2", "/etc/k.pub", {"%editors"}, "/opt/my app#2/bin/run", 6}},
      {"app = /a\nkey = /k\nusers = a,b c , ,d\t,%g.x-y,* ,bob$,...\n",
       {"/a", "/k", {"a", "b", "c", "d", "%g.x-y", "*", "bob$", "..."}, "", 2}},
      {"app = /a=b\nkey = /k\xc3\xa9\nusers = 0123456789012345678901234567890$\n",
       {"/a=b", "/k\xc3\xa9", {"0123456789012345678901234567890$"}, "", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Policy got;
    const Error err = parsePolicy(c.text, got);
    // ASSERT ends this case before comparing fields of a failed parse.
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(got.app, c.want.app);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.users, c.want.users);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.keyLine, c.want.keyLine);
  }
}

// Every fault refuses the whole text. A repeated name is reported at its second line, and paths
// must be absolute with no empty, ".", ".." or trailing parts. Control characters count even in
// comments, including CR, DEL and NUL. Missing names are reported without a line, in the order
// app, key, users.
TEST(Policy, OtherTextsAreRefusedWhole) {
  const std::string users = "\nusers = alice\n";
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"app = /a\nkeys = /k" + users, "line 2: unknown name \"keys\""},
      {"App = /a", "line 1: unknown name \"App\""},
      {"app /a", "line 1: not a \"name = value\" line"},
      {"  = /a", "line 1: not a \"name = value\" line"},
      {kBase + "app = /b\n", "line 4: \"app\" given twice"},
      {kBase + "users = bob\n", "line 4: \"users\" given twice"},
      {kBase + "start = /a\n\nstart = /a\n", "line 6: \"start\" given twice"},
      {"app = opt/a", "line 1: app: not a plain absolute path"},
      {"app = /", "line 1: app: not a plain absolute path"},
      {"app =", "line 1: app: not a plain absolute path"},
      {"app = /opt/", "line 1: app: not a plain absolute path"},
      {"app = /opt//a", "line 1: app: not a plain absolute path"},
      {"app = /opt/./a", "line 1: app: not a plain absolute path"},
      {"app = /opt/..", "line 1: app: not a plain absolute path"},
      {"key = /k/../k", "line 1: key: not a plain absolute path"},
      {kBase + "start = bin/run", "line 4: start: not a plain absolute path"},
      {"users = alice, -bob", "line 1: users: \"-bob\" is not a user name, a %group or *"},
      {"users = %", "line 1: users: \"%\" is not a user name, a %group or *"},
      {"users = **", "line 1: users: \"**\" is not a user name, a %group or *"},
      {"users = a$b", "line 1: users: \"a$b\" is not a user name, a %group or *"},
      {"users = " + std::string(33, 'a'),
       "line 1: users: \"" + std::string(33, 'a') + "\" is not a user name, a %group or *"},
      {"users = \xc3\xa9", "line 1: users: \"\xc3\xa9\" is not a user name, a %group or *"},
      {"users = , \t,", "line 1: users: empty"},
      {"app = /a\r\n", "line 1: a control character"},
      {kBase + "# a \x1b comment\n", "line 4: a control character"},
      {"app = /a\x7f", "line 1: a control character"},
      {"app = /a\n" + std::string("key = /k\0", 9), "line 2: a control character"},
      {"", "\"app\" is missing"},
      {"app = /a\nusers = *", "\"key\" is missing"},
      {"app = /a\nkey = /k", "\"users\" is missing"},
      {kBase + std::string(kPolicyMaxBytes + 1 - kBase.size(), '\n'), "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Policy got;
    // Preset so the check below proves a refused text writes nothing into the result.
    got.app = "untouched";
    const Error err = parsePolicy(c.text, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.why);
    EXPECT_EQ(got.app, "untouched");
  }
  // The size bound itself is accepted; the last refused case is one byte longer.
  Policy got;
  EXPECT_FALSE(parsePolicy(kBase + std::string(kPolicyMaxBytes - kBase.size(), '\n'), got))
      << "the bound itself is allowed";
}

// A "%"-prefixed entry matches one of the user's groups, and "*" admits anyone. A plain name
// matches only the user, so "editors" misses the group and "%alice" misses the user.
TEST(Policy, AdmitsListedUsersGroupsAndAnyone) {
  const std::vector<std::string> groups = {"staff", "editors"};
  struct Case {
    std::vector<std::string> users;
    const char* user;
    bool admitted;
  } cases[] = {
      {{"bob", "alice"}, "alice", true}, {{"bob"}, "alice", false},
      {{"%editors"}, "alice", true},     {{"%alice"}, "alice", false},
      {{"editors"}, "alice", false},     {{"bob", "*"}, "alice", true},
  };
  for (const auto& c : cases) {
    Policy p;
    p.users = c.users;
    // Every case's list is non-empty, so users[0] exists for the message.
    EXPECT_EQ(policyAdmits(p, c.user, groups), c.admitted) << c.users[0] << " " << c.user;
  }
}

}  // namespace
