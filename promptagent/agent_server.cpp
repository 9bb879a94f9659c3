#include "promptagent/agent_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/ui/ui.h"
#include "promptagent/screensaver.h"
#include "promptagent/wire.h"
#include "promptui.h"

namespace qv::promptagent {
namespace {

// One connection: its prompt data block lives here between operations, so
// that the token list stays in the agent.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) { block_.iSoftToken = -1; }
  ~Connection() {
    EndWork();
    if (opened_) PROMPTUI_Close(&block_);
    WipeBlock(block_);
    ::close(fd_);
  }

  void Serve() {
    std::vector<uint8_t> body;
    for (;;) {
      if (ReceiveFrame(fd_, body, -1, -1) != Receive::kFrame) return;
      Request request;
      bool ok = DecodeRequest(body.data(), body.size(), request);
      for (uint8_t& b : body) b = 0;
      if (!ok) return;  // a peer that breaks the protocol is dropped
      switch (request.op) {
        case kCloseWindows:
          CloseWorkerWindows();
          break;
        case kState: {
          Reply reply;
          reply.op = kState;
          reply.result = ScreenSaverActive() ? 1 : 0;
          if (!Send(reply)) return;
          break;
        }
        default:
          if (busy_.load()) return;  // one operation at a time
          EndWork();
          workerKey_.store(0);
          busy_.store(true);
          worker_ = std::thread([this, request]() mutable { Work(request); });
          break;
      }
    }
  }

 private:
  // The worker may not have opened its window yet: asks again until one
  // closes or the operation ends (bounded).
  void CloseWorkerWindows() {
    for (int i = 0; i < 250 && busy_.load(); ++i) {
      ui::ThreadKey key = workerKey_.load();
      if (key != 0 && ui::CloseThreadWindows(key) > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void EndWork() {
    if (!worker_.joinable()) return;
    if (busy_.load()) CloseWorkerWindows();
    worker_.join();
  }

  void Work(Request& request) {
    workerKey_.store(ui::CurrentThreadKey());
    Reply reply;
    reply.op = request.op;
    if (request.op == kMessage) {
      reply.result = ui::ShowMessageBox(request.caption, request.text, request.style,
                                        request.timeout);
    } else {
      // The block as the service sees it, with this side's token list.
      uint32_t list = block_.pTokenList;
      block_ = request.block;
      block_.pTokenList = list;
      reply.result = Run(request.op);
      reply.block = block_;
    }
    WipeBlock(request.block);
    // Free for the next request before the peer can send it.
    busy_.store(false);
    (void)Send(reply);
    WipeBlock(reply.block);
  }

  int32_t Run(Op op) {
    switch (op) {
      case kInit:
        opened_ = true;
        return PROMPTUI_Init(&block_);
      case kCheck:
        return PROMPTUI_Check(&block_);
      case kPin:
        return PROMPTUI_Pin(&block_);
      case kNext:
        return PROMPTUI_Next(&block_);
      case kClose:
        if (opened_) PROMPTUI_Close(&block_);
        opened_ = false;
        return 0;
      default:
        return PROMPT_RESULT_CANCEL;
    }
  }

  bool Send(const Reply& reply) {
    std::vector<uint8_t> body = EncodeReply(reply);
    std::lock_guard<std::mutex> guard(writeLock_);
    bool ok = SendFrame(fd_, body);
    for (uint8_t& b : body) b = 0;
    return ok;
  }

  int fd_;
  PROMPT_DATA block_{};
  bool opened_ = false;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<ui::ThreadKey> workerKey_{0};
  std::mutex writeLock_;
};

}  // namespace

void ServeConnection(int fd) {
  Connection connection(fd);
  connection.Serve();
}

}  // namespace qv::promptagent
