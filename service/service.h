#pragma once
// The update API that clients reach: GET /gx/<project>/<key> and the files of
// the public folder, answered by the request callbacks from the running
// project table, which the reloader replaces when its file changes. Reads the
// table file's columns and path from projects/; never edits or locks it.
#include "service/api_urls.h"
#include "service/range_request.h"
#include "service/request_callbacks.h"
#include "service/table_reloader.h"
#include "service/target_routing.h"
#include "service/update_service.h"
