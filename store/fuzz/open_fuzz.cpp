// Opens arbitrary bytes as a database file. Whatever the bytes, open must
// neither crash nor touch memory outside the data; a table it accepts must
// survive a stash round trip unchanged and answer its own field names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/database_file.h"
#include "store/mem_database.h"
#include "store/rc4.h"
#include "store/fuzz/fuzz_input.h"

namespace {

using velmora::Bytes;
using velmora::MemDatabase;

// The file that each input is written to: on tmpfs where there is one, so
// that rewriting it for every input costs no disk I/O; removed at exit.
char scratchName[256];

const char* scratchPath() {
    if (scratchName[0] == '\0') {
        const char* tmp = std::getenv("TMPDIR");
        const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::snprintf(scratchName, sizeof scratchName, "%s/velmora-open-fuzz-%d.db", dir, static_cast<int>(::getpid()));
        std::atexit([] { ::unlink(scratchName); });
    }
    return scratchName;
}

void writeScratch(const Bytes& content) {
    int fd = ::open(scratchPath(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A table that open accepted must be whole and consistent.
void checkTable(MemDatabase& db) {
    const int32_t fields = db.fieldCount();
    const int32_t records = db.recordCount();
    check(fields >= 1 && records >= 0 && db.isCreated() && db.currentRecord() == 1);
    for (int32_t c = 1; c <= fields; ++c) {
        const int32_t found = db.fieldIndex(db.fieldName(c));
        check(db.isValidField(found) && db.fieldName(found) == db.fieldName(c));
    }
    MemDatabase copy = db;
    check(db.stash() && db.restoreStash());
    check(db.fieldCount() == fields && db.recordCount() == records);
    for (int32_t c = 1; c <= fields; ++c) check(db.fieldName(c) == copy.fieldName(c) && db.fieldType(c) == copy.fieldType(c));
    for (int32_t r = 1; r <= records; ++r) {
        db.goTo(r);
        copy.goTo(r);
        for (int32_t c = 1; c <= fields; ++c) check(db.getValue(c) == copy.getValue(c));
    }
    db.goTo(1);
    if (records > 0) check(db.deleteRecord() && db.recordCount() == records - 1);
    check(db.appendBlank() && db.setValue(fields, "x") && db.getValue(fields) == "x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    Bytes payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string password;
    if (mode == 2) {
        Bytes plain = Bytes(velmora::kPasswordMarker, 2) + payload;
        velmora::Rc4(velmora::fuzz::kFuzzPassword).apply(plain.data(), plain.size());
        payload = Bytes(velmora::kCipherMagic, 4) + plain;
    }
    if (mode != 0) password = velmora::fuzz::kFuzzPassword;
    writeScratch(payload);

    MemDatabase db;
    check(db.create({{"before", 1}}));
    if (db.open(scratchPath(), password)) {
        checkTable(db);
    } else {
        // A refused file leaves the previous table in place.
        const int32_t error = db.errorCode();
        check(error >= 2 && error <= 5);
        check(db.fieldCount() == 1 && db.fieldName(1) == "before" && db.recordCount() == 0);
    }
    return 0;
}
