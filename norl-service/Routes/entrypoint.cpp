/*
 * Builds the service's single router at start-up. The hub is created first, over the database on
 * the given executor. The MAC, access-point, version, health and metrics route objects then
 * register their paths in turn on that router. The HTTP metrics are made last, from the finished
 * path table, and handed to the metrics route. The hub, health route and metrics are kept in
 * members for the server and for shutdown.
 */
#include "Routes/entrypoint.h"

#include "Middlewares/apHub.h"
#include "Middlewares/metrics.h"
#include "Middlewares/responser.h"
#include "Routes/apRoute.h"
#include "Routes/healthRoute.h"
#include "Routes/macRoute.h"
#include "Routes/metricsRoute.h"
#include "Routes/simpleRoute.h"

namespace Routes {

std::shared_ptr<router::Router> EntryPointRoute::SettingRouterAll(boost::asio::any_io_executor executor,
                                                                  Dao::Database database, std::int32_t pause,
                                                                  std::int32_t foulTime, const std::string& version,
                                                                  Dao::ChangeFeed feed) {
  auto hub = Middlewares::NewHub(executor, database);
  auto router = std::make_shared<router::Router>();

  // MacRoute and MetricsRoute share this one hub, so changes queued by the MAC handlers and the
  // hub state exposed by /metrics come from the same object.
  auto macRoute = std::make_shared<MacRoute>(Middlewares::Responser{}, Dao::MacDao(database), hub, std::move(feed));
  macRoute->SettingRouter(*router);

  // pause and foulTime reach only ApRoute.
  ApRoute apRoute(hub);
  apRoute.SettingRouter(*router, pause, foulTime);

  auto simpleRoute = std::make_shared<SimpleRoute>(Middlewares::Responser{}, version);
  simpleRoute->SettingRouter(*router);

  auto healthRoute = std::make_shared<HealthRoute>(Middlewares::Responser{}, executor, database);
  healthRoute->SettingRouter(*router);

  auto metricsRoute = std::make_shared<MetricsRoute>(hub);
  metricsRoute->SettingRouter(*router);
  // Labelled by the complete route table.
  auto http = std::make_shared<Middlewares::HttpMetrics>(router->Paths());
  // /metrics is registered before Paths() is taken, so its own requests are counted like any other
  // route's.
  metricsRoute->SetHttpMetrics(http);

  Hub = hub;
  Health = healthRoute;
  Http = http;

  return router;
}

}  // namespace Routes
