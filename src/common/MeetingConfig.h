#pragma once
// Meeting transcription settings, held inside DeviceInfo. Every field may be read on one thread
// while another replaces it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/Atomic.h"

namespace mc {

class MeetingConfig {
public:
    // `meetingIsTrans`: this value asks the service to translate the meeting.
    static constexpr int32_t kTranslate = 2;
    // `meetingIsDistinguishRoles`: this value asks for speakers told apart, sent as role type 2.
    static constexpr int32_t kDistinguishRoles = 1;
    static constexpr int32_t kRoleTypeDistinguished = 2;

    std::optional<std::string> meetingAudioLanquage() const { return meetingAudioLanquage_.get(); }
    void setMeetingAudioLanquage(std::optional<std::string> value) { meetingAudioLanquage_.set(std::move(value)); }
    std::optional<std::string> meetingTransLanguage() const { return meetingTransLanguage_.get(); }
    void setMeetingTransLanguage(std::optional<std::string> value) { meetingTransLanguage_.set(std::move(value)); }
    int32_t meetingIsTrans() const { return meetingIsTrans_.load(); }
    void setMeetingIsTrans(int32_t value) { meetingIsTrans_.store(value); }
    int32_t meetingIsDistinguishRoles() const { return meetingIsDistinguishRoles_.load(); }
    void setMeetingIsDistinguishRoles(int32_t value) { meetingIsDistinguishRoles_.store(value); }

private:
    AtomicText meetingAudioLanquage_;
    AtomicText meetingTransLanguage_;
    std::atomic<int32_t> meetingIsTrans_{0};
    std::atomic<int32_t> meetingIsDistinguishRoles_{0};
};

}  // namespace mc
