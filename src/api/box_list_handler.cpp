// The box list endpoint, bound to the network.
#include "api/box_list_handler.h"

#include "api/envelope.h"
#include "boxes/box_list.h"
#include "api/compatibility.h"
#include "boxes/attached_port.h"
#include "json/json_text.h"
#include "logging/logger.h"

namespace api {

// Answers with the boxes and their devices, built by BuildBoxList from the manual boxes of the
// configuration and the discovered ones. The callbacks in sources let it query each box's web
// interface and match devices against the attached ports. A failed listing of ports is logged and
// then counts as no attached ports, so the answer is still a success.
void BoxList(Services& services, Context& context) {
  const auto listed = services.devices.operations->List();
  if (!listed) logging::Infof("获取已链接设备出现问题，可能驱动没装好，错误码：%d", NumberOfList(listed.Failure()));
  const boxes::ConnectMap connectMap = listed ? boxes::PortsByKey(*listed) : boxes::ConnectMap{};
  const config::ServiceConfig record = services.config.Snapshot();
  boxes::BoxListSources sources;
  sources.overview = [&services](const std::string& host) { return services.boxWeb.fetchOverview(host, services.BoxTimeout()); };
  sources.cloud = [&services](const std::string& host) {
    return services.boxWeb.fetchCloudSettings(host, services.boxPassword, services.BoxTimeout());
  };
  sources.canConnect = boxes::CanConnect;
  // Holds references to locals of this call, so sources must not be kept beyond it.
  sources.deviceList = [&connectMap, &record](const std::string& host) {
    return boxes::ListCompletedDevices(host, connectMap, record);
  };
  const auto data = boxes::BuildBoxList(record.manualBox.value_or(std::vector<std::string>{}),
                                        boxes::SupportedBoxes(services.discovered), sources);
  WriteEnvelope(context, {200, "success", json_codec::ToJsonText(data), std::nullopt});
}

}  // namespace api
