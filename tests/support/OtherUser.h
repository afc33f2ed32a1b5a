// Running a piece of a test as a user without an account, so that the kernel refuses it what it
// refuses other users even when the tests run as root (as CI does).
#pragma once

#include <functional>
#include <string>

namespace vt::test {

// A user and group id that no account has: a process that runs as it is no one's, owns nothing
// and has no home.
constexpr unsigned kOtherUserId = 54321;

// Runs `body` in a forked child that is not root: when the tests run as root, the child drops to
// kOtherUserId (no supplementary groups). Returns "ok", "raised: <class>: <message>" for a
// vt::Exception, or what ended the child ("signal 6", "exit 97" when it could not drop).
std::string RunAsOtherUser(const std::function<void()>& body);

}  // namespace vt::test
