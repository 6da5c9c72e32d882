// Configuration endpoints.
#include "api/config_handlers.h"

#include "api/envelope.h"

namespace api {

void GetConfig(Services& services, Context& context) {
  Envelope envelope;
  envelope.dataJson = config::EncodeConfig(services.config.Snapshot());
  WriteEnvelope(context, envelope);
}

void PostConfig(Services& services, Context& context) {
  const auto updated = services.config.Update([&](config::ServiceConfig& record) {
    return config::DecodeConfigInto(context.request.body, record).empty();
  });
  Envelope envelope;
  if (!updated) {
    envelope.code = 502;
    envelope.msg = "格式错误";
  } else {
    envelope.dataJson = config::EncodeConfig(*updated);
  }
  WriteEnvelope(context, envelope);
}

}  // namespace api
