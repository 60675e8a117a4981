#include "backup/usage.h"

namespace backup {

// Printed verbatim; callers add the one line feed after it.
const std::string_view USAGE = R"USAGE(zub backup - encrypted, deduplicated backup repository (docs/BACKUP-REPOSITORY.md)

usage:
  zub backup init <repo>                      create; shows the recovery key once
                                              <repo> is a folder or s3://bucket/prefix (see below)
  zub backup run <repo> <file-or-folder> [--read-all] [--timings] [--vss | --vss-fallback]
                    [--usn-check | --usn]
                                              save a new snapshot; files whose size and times
                                              match the last snapshot are not read again
                                              Windows: --vss reads a frozen shadow copy of the drive
                                              (open files stay consistent; needs Administrator) and
                                              stops if none can be made; --vss-fallback backs up the
                                              live files instead, with a warning and exit code 4
                                              Windows NTFS: --usn-check still scans everything, then compares
                                              what the change journal said had changed with what the scan
                                              found (exit code 5 if the journal missed a file);
                                              --usn reads from the disk only the folders the journal
                                              names and takes the rest from the previous snapshot,
                                              checks 20 untouched folders against the disk, and scans
                                              everything whenever the journal cannot be trusted and
                                              on every 30th run
  zub backup list <repo>                      snapshots, oldest first
                                              init, run and list take --json: one JSON object on
                                              stdout (times in Unix seconds), messages on stderr
  zub backup restore <repo> <snapshot> <dest> [--file PATH]... [--acls]
                                              restore into a folder (never overwrites); on Windows
                                              attributes and alternate streams come back, and --acls
                                              also restores access lists (needs the same users/groups);
                                              <snapshot> is latest, a number, or an ID prefix;
                                              --file takes a file or a whole folder
  zub backup check <repo> [--read-data]       verify; --read-data decrypts everything and
                                              records the latest verified snapshot
  zub backup forget <repo> <snapshot>...      remove snapshots (their data stays until prune)
  zub backup forget <repo> --keep-last N [--keep-hourly N] [--keep-daily N] [--keep-weekly N]
                    [--keep-monthly N] [--keep-yearly N] [--dry-run] [--prune]
                                              keep the newest snapshot of each period, remove the rest
  zub backup prune <repo> [--dry-run] [--grace HOURS] [--max-waste PERCENT]
                                              reclaim data no snapshot uses (default grace 24, waste 5)
  zub backup protect <repo> <snapshot>        never forget this snapshot (`unprotect` undoes it)
  zub backup add-password <repo>              add another password (e.g. after recovery)
  zub backup copy <repo> <replica> [--mirror] [--dry-run]
                                              make or update an independent copy; needs no password,
                                              moves only what is missing, resumes if interrupted,
                                              never copies an object that fails its checksum;
                                              --mirror also removes what <repo> no longer has
  zub backup drill <repo> [<snapshot>] [--sample N] [--seed N] [--full]
                                              restore drill: read files back as a restore would and
                                              compare with what was recorded (nothing is written).
                                              default: 20 random files of the latest snapshot;
                                              --full reads the whole snapshot and verifies it

The newest snapshot, the latest verified one and protected ones are never forgotten.
--recovery unlocks with the recovery key instead of a password.
--read-all reads every file even if it looks unchanged; --timings shows where the time went.
run exits with 3 when the snapshot was saved but some files could not be read,
and with 4 when --vss-fallback had to read the live files.
ZUB_PASSWORD, ZUB_NEW_PASSWORD and ZUB_RECOVERY_KEY are read when set.
--password-stdin reads secrets from standard input instead, one per line, for programs that run zub:
the password (or recovery key with --recovery), then the new password for add-password; init takes
only the new password.
For s3://bucket/prefix: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN), AWS_REGION and,
for MinIO/R2/B2 and the like, ZUB_S3_ENDPOINT. Requests and bytes are reported after each command.)USAGE";

}  // namespace backup
