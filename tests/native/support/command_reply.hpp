#pragma once

#include <shell/command.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Every answer a responder of its gives, in order.
struct Recorded {
    std::vector<shell::Answer> answers;
    shell::Responder responder()
    {
        return shell::Responder([this](shell::Answer answer) { answers.push_back(std::move(answer)); });
    }
};

// A call as the program's own page in the window "main" sends it.
inline shell::CommandCall make_call(std::string name, shell::Json args, shell::Responder responder)
{
    shell::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.origin = "velmora://localhost";
    call.window_label = "main";
    call.responder = std::move(responder);
    return call;
}

// One command's answer, read.
struct Reply {
    bool ok { false };
    shell::Json value;
};

// A responder whose one answer arrives, read, in `reply`.
struct ReplySlot {
    shell::Responder responder;
    std::future<Reply> reply;
};

inline ReplySlot reply_slot()
{
    auto promise = std::make_shared<std::promise<Reply>>();
    auto reply = promise->get_future();
    shell::Responder responder([promise](shell::Answer answer) {
        promise->set_value({ answer.ok, shell::Json::parse(answer.json) });
    });
    return { std::move(responder), std::move(reply) };
}

// Hands `start` a call named `name` with `args`, as the dispatcher would, and returns its answer to come.
template<typename Start>
std::future<Reply> start_command(std::string name, shell::Json args, Start&& start)
{
    auto slot = reply_slot();
    shell::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.responder = std::move(slot.responder);
    std::forward<Start>(start)(std::move(call));
    return std::move(slot.reply);
}

// A command that never answers fails the test instead of hanging the suite.
inline Reply wait_for_reply(std::future<Reply> reply, std::chrono::seconds limit = std::chrono::seconds(30))
{
    if (reply.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << limit.count() << " s";
        return { false, nullptr };
    }
    return reply.get();
}
