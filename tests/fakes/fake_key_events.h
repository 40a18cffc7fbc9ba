#pragma once
// Records every key event and pause in posting order; posts nothing.
#include <string>
#include <vector>

#include "platform/key_events.h"

namespace mc::test {

class FakeKeyEvents final : public KeyEvents {
public:
    struct Pause {
        size_t afterEvents;  // how many events had been posted when the pause began
        double seconds;
        bool operator==(const Pause&) const = default;
    };
    std::vector<KeyEvent> events;
    std::vector<Pause> pauses;
    std::vector<std::string>* journal = nullptr;  // shared with other fakes to check order

    void post(const KeyEvent& event) override {
        events.push_back(event);
        if (journal) journal->push_back(std::string("key:") + event.key + (event.down ? " down" : " up"));
    }
    void pause(double seconds) override {
        pauses.push_back({events.size(), seconds});
        if (journal) journal->push_back("pause");
    }
};

}  // namespace mc::test
