// A key service on loopback for the Wine tests: it records the requests
// that reach it and gives one answer.
//
// Thread rules: the server answers on its own threads; the methods may be
// called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winetest {

class KeyService {
 public:
  KeyService(int status, std::string answer) {
    srv_.Post("/remote/api.php", [this, status, answer](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lk(mu_);
        bodies_.push_back(req.body);
        // Holding: no answer until the test lets go (or the server ends).
        cv_.wait(lk, [this] { return !hold_; });
      }
      res.status = status;
      res.set_content(answer, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~KeyService() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/remote/api.php"; }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::string> bodies_;
};

}  // namespace winetest
