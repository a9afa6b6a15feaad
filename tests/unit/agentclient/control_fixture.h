// A control protocol over an in-memory line channel: the test reads what the
// protocol writes and hands it the program's lines itself.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentclient/control/protocol.h"

namespace pelmisto::agentclient::control {

// The channel: writes land in a queue the test reads; reads come from a queue
// the test fills. A write fails with `failure` when one is set.
class MemoryTransport final : public Transport {
 public:
  core::Error Close() override { return {}; }
  std::shared_ptr<LineQueue> Read(const core::Context&) override { return incoming; }
  core::Error Write(const core::Context& ctx, std::string_view bytes) override {
    if (failure) return failure;
    if (ctx.Done()) return ctx.Err();
    return written->Put(ctx, std::string(bytes));
  }

  std::shared_ptr<LineQueue> written = std::make_shared<LineQueue>(1000);
  std::shared_ptr<LineQueue> incoming = std::make_shared<LineQueue>(1000);
  core::Error failure;
};

class ControlTest : public ::testing::Test {
 protected:
  // A protocol over a fresh channel with `options`.
  void make(const std::vector<ProtocolOption>& options = {}) {
    channel_ = std::make_shared<MemoryTransport>();
    protocol_ = Protocol::NewProtocol(channel_, options);
  }

  // The next line the protocol wrote, raw (fails the test after 30 s).
  std::string nextLine() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto got = channel_->written->Get(ctx);
    cancel();
    if (!got || !got->has_value()) {
      ADD_FAILURE() << "the protocol wrote nothing";
      return "{}\n";
    }
    return **got;
  }

  // The next line the protocol wrote, decoded.
  nlohmann::json next() { return nlohmann::json::parse(nextLine()); }

  // True when the protocol has written nothing (more).
  bool nothingWritten() const { return channel_->written->Size() == 0; }

  // Hands the protocol one line of the program.
  core::Error deliver(const std::string& line) {
    auto object = nlohmann::json::parse(line);
    return protocol_->HandleIncomingMessage(core::Context::Background(), object.get<Object>());
  }

  // Hands the protocol a control request of the program with this body.
  core::Error request(const std::string& id, const nlohmann::json& body) {
    nlohmann::json line = {{"type", "control_request"}, {"request_id", id}, {"request", body}};
    return deliver(line.dump());
  }

  // The "response" member of the success reply to `id`, failing when the
  // next line is anything else.
  nlohmann::json successReply(const std::string& id) {
    nlohmann::json line = next();
    EXPECT_EQ(line["type"], "control_response");
    EXPECT_EQ(line["response"]["subtype"], "success") << line.dump();
    EXPECT_EQ(line["response"]["request_id"], id);
    return line["response"]["response"];
  }

  // The error text of the error reply to `id`.
  std::string errorReply(const std::string& id) {
    nlohmann::json line = next();
    EXPECT_EQ(line["response"]["subtype"], "error") << line.dump();
    EXPECT_EQ(line["response"]["request_id"], id);
    EXPECT_FALSE(line["response"].contains("response"));
    return line["response"].value("error", "");
  }

  std::shared_ptr<MemoryTransport> channel_;
  std::shared_ptr<Protocol> protocol_;
};

}  // namespace pelmisto::agentclient::control
