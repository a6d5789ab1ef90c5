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
  opcua.PUT("/:id/config", OpcuaSetConfig);
  opcua.POST("", OpcuaAddService);
  opcua.DELETE("/:id", OpcuaRemoveService);
  opcua.POST("/:id/restart", OpcuaRestartService);
  opcua.POST("/all/restart", OpcuaRestartAllService);
  opcua.DELETE("/:id/nodes", OpcuaRemoveNodes);

  Group influx = services.group("/influx");
  influx.GET("/config", InfluxGetConfig);
  influx.PUT("/config", InfluxSetConfig);

  Group buffer = services.group("/buffer");
  buffer.GET("/logs", BufferGetLogs);
  buffer.POST("/restart", BufferRestartService);
  buffer.GET("/config", BufferGetConfig);
  buffer.PUT("/config", BufferSetConfig);

  Group amqp = services.group("/amqp");
  amqp.GET("/logs", AmqpGetLogs);
  amqp.POST("/restart", AmqpRestartService);
  amqp.GET("/config", AmqpGetConfig);
  amqp.PUT("/config", AmqpSetConfig);
}

}  // namespace tarvo::router
