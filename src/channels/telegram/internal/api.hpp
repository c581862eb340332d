// The Bot API requests both ends of the Telegram connector make: the method's address, a JSON
// POST and the transfer, its errors cleared of the token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "channels/telegram/internal/telegram.hpp"
#include "core/async/async.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::channels::telegram {

inline constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::telegram";
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The answer, or the transfer's error with its text cleared of the token.
async::Task<http::Outcome<http::Response>> perform_request(http::Request request, std::string token);
// The answer, or the transfer's error text (cleared of the token).
async::Task<Result<http::Response>> perform(http::Request request, std::string token);
// A POST of `body` to `method` over the client's kept-alive connection.
http::Request post_json(const TelegramClient& client, std::string_view method, const json::Json& body);

}  // namespace vf::channels::telegram
