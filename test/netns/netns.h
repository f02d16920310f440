// Network namespaces for the vehicle-link tests: a laptop joined to one or
// more cars by veth pairs with 169.254.x.y/16 addresses, made and removed by
// the test itself. A thread enters a namespace with setns(); sockets made
// there stay in it, whichever thread uses them later.
//
// Thread rules: a Lab is used from the thread that made it. Enter changes
// only the calling thread's namespace and restores it when destroyed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace netns {

// Empty when namespaces can be used here (root, iproute2, setns), else why not.
std::string Usable();

// Runs a shell command with a time limit of 10 seconds; its exit status.
int Sh(const std::string& cmd);

class Lab {
 public:
  // Removes what crashed earlier runs left behind, then starts empty.
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A new namespace with loopback up; returns its full name.
  std::string Add(const std::string& shortName);
  // A veth pair: ifA with addrA ("169.254.10.1/16") in nsA, ifB with addrB in
  // nsB. An empty address leaves that end without one.
  void Link(const std::string& nsA, const std::string& ifA, const std::string& addrA, const std::string& nsB,
            const std::string& ifB, const std::string& addrB);
  // Runs "ip -n ns ARGS"; false on failure (recorded in error()).
  bool Ip(const std::string& ns, const std::string& args);
  // Empty while every step worked, else the first failure.
  const std::string& error() const { return err_; }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  std::string err_;
};

class Enter {
 public:
  explicit Enter(const std::string& ns);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Runs fn on a new thread inside ns and waits for it.
void In(const std::string& ns, const std::function<void()>& fn);

}  // namespace netns
