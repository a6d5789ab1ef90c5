#include "handler/amqp.hpp"
#include "handler/auth.hpp"
#include "handler/buffer.hpp"
#include "handler/influx.hpp"
#include "handler/live_logs.hpp"
#include "handler/opcua.hpp"
#include "handler/units.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupServiceRoutes(const Group& api) {
  using namespace handler;
  Group services = api.group("/services", requireToken);
  // A log that follows live is opened with a ticket in its query, which
  // stands for the token a browser's EventSource cannot send; the ticket is
  // asked for with the token. The log is opened and its last lines found on a
  // worker, then it is followed on the connection's event loop.
  services.POST("/logs/ticket", servicesLogTicket, kNoBody);
  Group live = api.group("/services");
  live.GET("/amqp/logs/live", amqpFollowLogs);
  live.GET("/buffer/logs/live", bufferFollowLogs);
  live.GET("/opcua/:id/logs/live", opcuaFollowLogs);

  // Restarts wait for the service manager without a time limit, writes of
  // settings that restart their service too, and log tails for the client that
  // reads them: all on the waiting lane.

  // The units' state, asked every few seconds by the overview: one command
  // under a time limit.
  services.GET("/health", servicesGetHealth);

  Group opcua = services.group("/opcua");
  opcua.GET("/:id/logs", OpcuaGetLogs, waits());
  opcua.GET("/:id/status", OpcuaGetStatus);
  opcua.GET("/config", OpcuaGetServices);
  opcua.GET("/:id/config", OpcuaGetService);
  opcua.PUT("/:id/config", OpcuaSetConfig, waits(kSettingsBody));
  opcua.POST("", OpcuaAddService, waits(kSettingsBody));
  opcua.DELETE("/:id", OpcuaRemoveService, waits());
  opcua.POST("/:id/restart", OpcuaRestartService, waits(kNoBody));
  opcua.POST("/all/restart", OpcuaRestartAllService, waits(kNoBody));
  opcua.POST("/:id/start", opcuaStartService, waits(kNoBody));
  opcua.POST("/:id/stop", opcuaStopService, waits(kNoBody));
  opcua.DELETE("/:id/nodes", OpcuaRemoveNodes, waits());

  Group influx = services.group("/influx");
  influx.GET("/config", InfluxGetConfig);
  influx.PUT("/config", InfluxSetConfig, waits(kSettingsBody));
  influx.POST("/start", influxStartService, waits(kNoBody));
  influx.POST("/stop", influxStopService, waits(kNoBody));

  Group buffer = services.group("/buffer");
  buffer.GET("/logs", BufferGetLogs, waits());
  buffer.POST("/restart", BufferRestartService, waits(kNoBody));
  buffer.POST("/start", bufferStartService, waits(kNoBody));
  buffer.POST("/stop", bufferStopService, waits(kNoBody));
  buffer.GET("/config", BufferGetConfig);
  buffer.PUT("/config", BufferSetConfig, waits(kSettingsBody));

  Group amqp = services.group("/amqp");
  amqp.GET("/logs", AmqpGetLogs, waits());
  amqp.POST("/restart", AmqpRestartService, waits(kNoBody));
  amqp.POST("/start", amqpStartService, waits(kNoBody));
  amqp.POST("/stop", amqpStopService, waits(kNoBody));
  amqp.GET("/config", AmqpGetConfig);
  amqp.PUT("/config", AmqpSetConfig, kSettingsBody);
}

}  // namespace tarvo::router
