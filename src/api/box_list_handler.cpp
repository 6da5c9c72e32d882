// The box list endpoint, bound to the network.
#include "api/box_list_handler.h"

#include "api/envelope.h"
#include "boxes/box_list.h"
#include "devices/connected_ports.h"
#include "native/native.h"
#include "utils/json_text.h"
#include "logging/logger.h"

namespace api {

void BoxList(Services& services, Context& context) {
  const auto [result, connectMap] = devices::AttachedPortsByKey(services.devices.native);
  if (result != LIST_OK) logging::Infof("获取已链接设备出现问题，可能驱动没装好，错误码：%d", result);
  const config::ServiceConfig record = services.config.Snapshot();
  boxes::BoxListSources sources;
  sources.overview = [&services](const std::string& host) { return services.boxWeb.getOverview(host, services.BoxTimeout()); };
  sources.cloud = [&services](const std::string& host) {
    return services.boxWeb.getCloud(host, services.boxPassword, services.BoxTimeout());
  };
  sources.CanConnect = boxes::CanConnect;
  sources.deviceList = [&connectMap = connectMap, &record](const std::string& host) {
    return boxes::getRemoteDeviceList(host, connectMap, record);
  };
  const auto data = boxes::BuildBoxList(record.manualBox.value_or(std::vector<std::string>{}),
                                        boxes::SupportedBoxes(services.discovered), sources);
  WriteEnvelope(context, {200, "success", utils::ToJsonText(data), std::nullopt});
}

}  // namespace api
