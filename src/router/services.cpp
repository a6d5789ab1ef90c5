#include "handler/amqp.hpp"
#include "handler/auth.hpp"
#include "handler/buffer.hpp"
#include "handler/influx.hpp"
#include "handler/opcua.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupServiceRoutes(const Group& api) {
  using namespace handler;
  Group services = api.group("/services", requireToken);

  Group opcua = services.group("/opcua");
  opcua.GET("/:id/logs", OpcuaGetLogs);
  opcua.GET("/:id/status", OpcuaGetStatus);
  opcua.GET("/config", OpcuaGetServices);
  opcua.GET("/:id/config", OpcuaGetService);
  opcua.PUT("/:id/config", OpcuaSetConfig, kSettingsBody);
  opcua.POST("", OpcuaAddService, kSettingsBody);
  opcua.DELETE("/:id", OpcuaRemoveService);
  opcua.POST("/:id/restart", OpcuaRestartService, kNoBody);
  opcua.POST("/all/restart", OpcuaRestartAllService, kNoBody);
  opcua.DELETE("/:id/nodes", OpcuaRemoveNodes);

  Group influx = services.group("/influx");
  influx.GET("/config", InfluxGetConfig);
  influx.PUT("/config", InfluxSetConfig, kSettingsBody);

  Group buffer = services.group("/buffer");
  buffer.GET("/logs", BufferGetLogs);
  buffer.POST("/restart", BufferRestartService, kNoBody);
  buffer.GET("/config", BufferGetConfig);
  buffer.PUT("/config", BufferSetConfig, kSettingsBody);

  Group amqp = services.group("/amqp");
  amqp.GET("/logs", AmqpGetLogs);
  amqp.POST("/restart", AmqpRestartService, kNoBody);
  amqp.GET("/config", AmqpGetConfig);
  amqp.PUT("/config", AmqpSetConfig, kSettingsBody);
}

}  // namespace tarvo::router
