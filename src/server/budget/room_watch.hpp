#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/work_bytes.hpp"
#include "server/budget/answer_budget.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline::transport {

// While blocking work runs, the rows it reads and the page it lays out must
// fit in its answer's room, which grows with them as far as the budget
// allows; the work starts from the room its answer's key needed last time,
// so that a large page that does not fit is given up before any of its
// work. Once a transaction of the work has written and committed, it is
// never given up: what it still needs is taken whether it fits or not.
class RoomWatch final : public WorkBytesWatch {
public:
    RoomWatch(AnswerRoom& room, std::string_view key) : room_(room), key_(key) {
        need(room_.budget()->roomFor(key_));
    }
    void rowsRead(std::size_t bytes) override {
        rows_ += bytes;
        need(rows_);
    }
    void beforeAnswer(std::size_t bytes) override {
        // The rows stay while the page is laid out from them. Known at
        // once, so that requests for the same page that come meanwhile
        // start from it.
        peak_ = std::max(peak_, rows_ + bytes);
        room_.budget()->remember(key_, peak_);
        need(peak_);
    }
    // The answer is made: the room holds its body alone from now on, all
    // that the body took (its capacity), which may be more than its length.
    void made(const Response& response) {
        room_.budget()->remember(key_, std::max<std::uint64_t>(peak_, response.body.capacity()));
        room_.settle(response.body.capacity());
    }

private:
    void need(std::uint64_t bytes) {
        if (room_.grow(bytes)) return;
        if (committedAWrite()) {
            room_.settle(bytes);
            return;
        }
        // Requests for the same answer that come meanwhile wait for this
        // much before their work starts, rather than be refused in turn.
        AnswerBudget& budget = *room_.budget();
        budget.remember(key_, std::max(budget.roomFor(key_), bytes));
        throw RoomRefused(bytes);
    }
    AnswerRoom& room_;
    std::string_view key_;
    std::uint64_t rows_ = 0;
    std::uint64_t peak_ = 0;
};

}  // namespace torvaline::transport
