/*
 * Table-driven tests of the two permission checks. The first feeds target strings to
 * canonicalTCPTarget, and the cases accept a literal IPv4 address or a bracketed IPv6 address in
 * one exact written form, followed by a decimal port from 1 to 65535. The second builds Permission
 * values, runs ValidatePermissions and compares the exact error text. Those texts also pin down
 * the order of checks: list sizes, then sorting, then each root, target and action in turn.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/state/state.h"
#include "internal/state/state_internal.h"

namespace brantel::state {
namespace {

// Each case pairs a target with whether canonicalTCPTarget should accept it. Each rejected one
// differs from an accepted form by a single detail, such as a leading zero, a blank, a missing
// bracket or upper-case hex.
TEST(CanonicalTCPTargetTest, Table) {
  struct Case {
    std::string target;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:22", true},
      {"127.0.0.1:65535", true},
      {"0.0.0.0:1", true},
      {"[::1]:22", true},
      {"[2001:db8::1]:443", true},
      {"[2001:db8:0:1:1:1:1:1]:80", true},  // a single zero group is not compressed
      {"[2001:db8::1:0:0:1]:80", true},     // the first of two equal runs
      {"[::ffff:192.0.2.1]:80", true},
      {"10.0.0.1:022", false},
      {"10.0.0.1:0", false},
      {"10.0.0.1:65536", false},
      {"10.0.0.1:22 ", false},
      {" 10.0.0.1:22", false},
      {"10.0.0.1:", false},
      {"10.0.0.1", false},
      {"localhost:22", false},
      {"010.0.0.1:22", false},
      {"10.0.0.1:+22", false},
      {"10.0.0.1:22\n", false},
      {"::1:22", false},                   // IPv6 needs brackets
      {"[::1]22", false},
      {"[::0:1]:22", false},               // not the RFC 5952 form
      {"[2001:DB8::1]:443", false},        // upper case
      {"[2001:db8:0:0:1:0:0:1]:80", false},
      {"[2001:0db8::1]:443", false},       // leading zero
      {"[2001:db8:0:1:1:1:1:1::]:80", false},
      {"[fe80::1%eth0]:22", false},
      {"[1.2.3.4]:22", false},
      {"", false},
  };
  // The target is streamed into the message so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(internal::canonicalTCPTarget(c.target), c.ok) << c.target;
}

TEST(ValidatePermissionsTest, Table) {
  // Each helper sets one list of an otherwise default Permission, so a case can trip only the
  // rules that apply to that list.
  auto roots = [](std::vector<std::string> v) {
    Permission p;
    p.FileRoots = std::move(v);
    return p;
  };
  auto targets = [](std::vector<std::string> v) {
    Permission p;
    p.TCPTargets = std::move(v);
    return p;
  };
  auto actions = [](std::vector<std::string> v) {
    Permission p;
    p.PrivilegedActions = std::move(v);
    return p;
  };
  std::vector<std::string> seventeen;
  // The names run from /r10 to /r26. All have two digits, so lexical order matches insertion order
  // and the list stays sorted, leaving the count rule as the only one that can fail.
  for (int i = 0; i < 17; ++i) seventeen.push_back("/r" + std::to_string(10 + i));
  std::vector<std::string> sixty_five;
  // The ports 1000 to 1064 likewise all have four digits, which keeps the 65 targets sorted.
  for (int i = 0; i < 65; ++i) sixty_five.push_back("10.0.0.1:" + std::to_string(1000 + i));

  struct Case {
    std::string name;
    Permission p;
    std::string want;  // empty: valid
  };
  // Every field is set and every list is sorted and well formed, so this case is expected to be
  // valid.
  Permission all;
  all.Diagnostic = true;
  all.Shell = true;
  all.FileRoots = {"/home/admin", "/srv/data"};
  all.TCPTargets = {"10.0.0.1:22", "127.0.0.1:8080", "[::1]:22"};
  all.PrivilegedActions = {"journal.tail", "service.restart", "service.status"};
  const std::vector<Case> cases = {
      {"empty", Permission{}, ""},
      {"full", all, ""},
      {"sixteen roots", roots(std::vector<std::string>(seventeen.begin(), seventeen.end() - 1)), ""},
      {"seventeen roots", roots(seventeen), "permission list exceeds limit"},
      {"sixty-five targets", targets(sixty_five), "permission list exceeds limit"},
      {"seventeen actions", actions(std::vector<std::string>(17, "a")), "permission list exceeds limit"},
      {"unsorted roots", roots({"/b", "/a"}), "permission lists must be sorted"},
      {"unsorted targets", targets({"10.0.0.2:22", "10.0.0.1:22"}), "permission lists must be sorted"},
      {"unsorted actions", actions({"b", "a"}), "permission lists must be sorted"},
      {"order before form", roots({"relative", "/a"}), "permission lists must be sorted"},
      {"trailing slash", roots({"/srv/"}), "invalid file transfer root"},
      {"dot-dot", roots({"/srv/../etc"}), "invalid file transfer root"},
      {"dot", roots({"/srv/./x"}), "invalid file transfer root"},
      {"double slash", roots({"//srv"}), "invalid file transfer root"},
      {"root itself", roots({"/"}), "invalid file transfer root"},
      {"relative", roots({"srv"}), "invalid file transfer root"},
      {"empty root", roots({""}), "invalid file transfer root"},
      {"repeated root", roots({"/a", "/a"}), "invalid file transfer root"},
      {"long root", roots({"/" + std::string(4096, 'a')}), "invalid file transfer root"},
      {"longest root", roots({"/" + std::string(4095, 'a')}), ""},
      {"port with zero", targets({"10.0.0.1:022"}), "invalid exact TCP target"},
      {"port zero", targets({"10.0.0.1:0"}), "invalid exact TCP target"},
      {"trailing blank", targets({"10.0.0.1:22 "}), "invalid exact TCP target"},
      {"host name", targets({"localhost:22"}), "invalid exact TCP target"},
      {"repeated target", targets({"10.0.0.1:22", "10.0.0.1:22"}), "invalid exact TCP target"},
      {"empty action", actions({""}), "invalid privileged action permission"},
      {"action with newline", actions({"a\nb"}), "invalid privileged action permission"},
      {"action with CR", actions({"a\rb"}), "invalid privileged action permission"},
      {"long action", actions({std::string(65, 'a')}), "invalid privileged action permission"},
      {"repeated action", actions({"a", "a"}), "invalid privileged action permission"},
      {"roots checked before targets", [] {
         // Both lists are wrong here ("/" and "x"), yet the expected text is the roots error,
         // which shows that roots are checked before targets.
         Permission p;
         p.FileRoots = {"/"};
         p.TCPTargets = {"x"};
         return p;
       }(), "invalid file transfer root"},
  };
  for (const auto& c : cases) {
    auto st = ValidatePermissions(c.p);
    // An empty want expects success. error() is read only inside the failure message, which gtest
    // evaluates only when the expectation fails.
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      // ASSERT ends the test here, so error() is never read on a success value, at the cost of
      // skipping the remaining cases.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace brantel::state
