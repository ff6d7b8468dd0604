#!/usr/bin/env bash
# Fails when an include runs against the one-way order of the folders:
#   app (front ends) -> service (update API) -> projects (the table as
#   publishers change it), stats (what clients asked) -> http, store,
#   config, tools, net, platform.
# The update API reads the table file's columns and path from projects but
# never the editing or locking code, the front ends or Qt; projects never
# include the update API, the HTTP layer or the engine; stats stands beside
# projects, below the update API, and takes only the lower folders (and no
# Qt); the lower folders include none of the rooms.
#   check_layout.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0
refuse() {  # refuse FOLDER PATTERN WHY
    local hits
    hits=$(grep -rnE --include='*.h' --include='*.cpp' "^#include [\"<]($2)" "$1" 2>/dev/null || true)
    if [ -n "$hits" ]; then
        echo "layout: $1 $3:"
        echo "$hits"
        status=1
    fi
}
refuse service 'app/|projects/project_editor\.h|projects/table_lock\.h|Q[A-Za-z]+>|Qt' \
    'includes the front ends, the editing or locking code, or Qt'
refuse projects 'app/|service/|stats/|http/|net/|Q[A-Za-z]+>|Qt' 'includes the update API, the statistics, the HTTP layer, the engine or the front ends'
refuse stats 'app/|service/|projects/|Q[A-Za-z]+>|Qt' 'includes the front ends, the update API, the project table or Qt'
for lower in platform net http store config tools; do
    refuse "$lower" 'app/|service/|projects/|stats/' 'includes a room above it'
done
[ $status -eq 0 ] && echo "layout: every include runs one way"
exit $status
