// Stand-in executors for server tests written against request and reply
// texts: the request as compact JSON ("params" left out when null), the
// reply read back from its text.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "serve/shared.hpp"

namespace orvix::testing {

inline std::string request_as_text(const rpc::JsonRpcRequest& request) {
  nlohmann::json message = {{"id", request.id}, {"jsonrpc", "2.0"}, {"method", request.method}};
  if (!request.params.is_null()) message["params"] = request.params;
  return message.dump();
}

inline serve::Executor text_executor(std::function<std::string(std::string_view request, rpc::Lane lane)> run) {
  return [run = std::move(run)](const rpc::JsonRpcRequest& request, const std::optional<std::string>&,
                                rpc::Lane lane) {
    nlohmann::json reply = nlohmann::json::parse(run(request_as_text(request), lane));
    if (reply.contains("error")) {
      return rpc::error_reply(reply["id"], reply["error"]["code"], reply["error"]["message"]);
    }
    return rpc::result_reply(reply["id"], reply["result"]);
  };
}

}  // namespace orvix::testing
