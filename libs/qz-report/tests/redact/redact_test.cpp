#include <gtest/gtest.h>

#include "qz_report/redact/redact.hpp"

using namespace qz_report::redact;

TEST(RedactUserPaths, WindowsRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Users\alice\AppData\x.log)", R"(C:\Users\<redacted>\AppData\x.log)"},
      {"/home/users/bob/f", "/home/users/<redacted>/f"},
      {"USERS/x", "USERS/<redacted>"},
      {R"(ends in C:\Users\alice)", R"(ends in C:\Users\<redacted>)"},
      {R"(c:\users\alice/logs\x)", R"(c:\users\<redacted>\x)"},
      {"allusers/x/y", "allusers/<redacted>/y"},
      {"users: 3", "users: 3"},
      {"Users//", "Users//"},
      {"user/x", "user/x"},
      {"users", "users"},
      {"users/", "users/"},
      {"caf\xC3\xA9 Users/\xC3\xA9l\xC3\xA8ve/x", "caf\xC3\xA9 Users/<redacted>/x"},
      {"users/a/users/b/c", "users/<redacted>/users/<redacted>/c"},
      // In a record's JSON text the backslash is doubled: the segment after the first one is empty.
      {R"("C:\\Users\\alice\\x")", R"("C:\\Users\\alice\\x")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_user_paths(c.in), c.out) << c.in;
}

TEST(RedactReportText, LinuxUsersEscapedPathsAndTokens) {
  const UserContext alice{"/home/alice", "alice"};
  const UserContext root{"/root", "root"};
  const UserContext odd_home{"/srv/people/al", "al"};
  struct Case {
    const char* in;
    UserContext user;
    const char* out;
  } cases[] = {
      {"/home/alice/.local/share/Velto/logs/velto-app.log", alice,
       "/home/<redacted>/.local/share/Velto/logs/velto-app.log"},
      {"opened /home/bob/x", alice, "opened /home/<redacted>/x"},
      {"dir=/home/carol", alice, "dir=/home/<redacted>"},
      {"/home/", alice, "/home/"},
      {"/root/.local/share/Velto/app.db", root, "<redacted>/.local/share/Velto/app.db"},
      {"/rootfs/x and /srv/root/x", root, "/rootfs/x and /srv/<redacted>/x"},
      {"/srv/people/al/Velto and /srv/people/alx", odd_home, "<redacted>/Velto and /srv/people/alx"},
      {"user alice signed in (alice@example.com, malice, alice_2)", alice,
       "user <redacted> signed in (<redacted>, malice, alice_2)"},
      // A frame line of an older log, with the names and addresses it carried.
      {R"(rx frame=a[{"i":2,"s":200,"d":{"users":[{"id":5,"name":"Jane Doe","email":"jane@example.com"}],)"
       R"("accounts":[{"id":11,"name":"Jane Futures","userId":5}]}}])",
       alice,
       R"(rx frame=a[{"i":2,"s":200,"d":{"users":[{"id":5,"name":"<redacted>","email":"<redacted>"}],)"
       R"("accounts":[{"id":11,"name":"<redacted>","userId":5}]}}])"},
      {"bridge said: no link for bob.smith@example.org (403)", alice,
       "bridge said: no link for <redacted> (403)"},
      {R"({"location": "C:\\Users\\alice\\src\\lib.rs:42"})", alice,
       R"({"location": "C:\\Users\\<redacted>\\src\\lib.rs:42"})"},
      {R"({"path": "\/home\/dave\/x"})", alice, R"({"path": "\/home\/<redacted>\/x"})"},
      {R"({"path": "\/root\/x"})", root, R"({"path": "<redacted>\/x"})"},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c "
       "end",
       alice, "token <redacted-token> end"},
      {"plain text 1.2.3 and a.b.c", alice, "plain text 1.2.3 and a.b.c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_report_text(c.in, c.user), c.out) << c.in;
}

TEST(RedactReportText, EmptyOrRootHomeNamesNobody) {
  EXPECT_EQ(redact_user_names("/etc/x /", UserContext{"/", ""}), "/etc/x /");
  EXPECT_EQ(redact_user_names("/etc/x", UserContext{"", ""}), "/etc/x");
  EXPECT_EQ(redact_user_names("/data/u/x", UserContext{"/data/u/", ""}), "<redacted>/x");
}
