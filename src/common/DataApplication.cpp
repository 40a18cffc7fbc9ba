#include "common/DataApplication.h"

#include <cstring>
#include <vector>

#include "common/DataOperateTools.h"
#include "platform/services.h"
#include "platform/settings.h"

namespace mc {

DataApplication::DataApplication(const Settings& settings) {
    auto info = std::make_shared<DeviceInfo>();
    info->setInputLanguage("zh_cn");
    info->setMouseType(1);
    info->setIcCut(1);
    info->setMkey("enter");
    info->setDpi(1600);
    info->setAppid(settings.string("speech_app_id"));
    info->setApiKey(settings.string("speech_api_key"));
    info->setApiSecret(settings.string("speech_api_secret"));
    const std::string host = settings.string("speech_dictation_host");
    info->setHostUrl("wss://" + host + "/v2/iat");
    info->setHost(host);
    info->setStreamType(kStreamDictation);
    auto meeting = std::make_shared<MeetingConfig>();
    meeting->setMeetingAudioLanquage("zh");
    meeting->setMeetingIsTrans(1);
    meeting->setMeetingIsDistinguishRoles(1);
    info->setMeetingConfig(std::move(meeting));
    info->setWebUrlList(std::make_shared<WebUrlList>());
    deviceInfo_.set(std::move(info));
}

DataApplication& DataApplication::shareInfo() { return shareInfo(Services::installed()); }

DataApplication& DataApplication::shareInfo(Services& services) {
    return services.get<DataApplication>(
        [](Services& s) { return std::make_shared<DataApplication>(s.settings()); });
}

void DataApplication::test() {
    auto bytes = DataOperateTools::convertHexStrToData(std::string("1730451291AABBCCDD112233444512255374231600"));
    std::vector<uint8_t> scratch(bytes ? bytes->size() : 0);
    if (bytes && !bytes->empty()) std::memcpy(scratch.data(), bytes->data(), bytes->size());
    (void)scratch;
}

}  // namespace mc
