#pragma once
// The project table as publishers change it: one editor for the window and
// the project commands, the table's file (its columns, its path, atomic
// saves), the lock that keeps one writer at a time, and the data digest.
// Knows nothing of the server that answers from the table.
#include "projects/project_columns.h"
#include "projects/project_editor.h"
#include "projects/project_table_file.h"
#include "projects/sha256.h"
#include "projects/table_lock.h"
