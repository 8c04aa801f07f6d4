#!/usr/bin/env python3
"""Rewrites a ZIP so that its bytes depend on its members' names, modes and contents alone:
members sorted by name, each dated SOURCE_DATE_EPOCH in UTC, with no extra fields (which
would carry the builder's user and group numbers and the files' own times).

Usage: repeatable_zip.py ARCHIVE SOURCE_DATE_EPOCH
"""
import os
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01, the earliest date a ZIP member can carry


def main(path, epoch):
    date = time.gmtime(max(int(epoch), ZIP_EPOCH))[:6]
    with zipfile.ZipFile(path) as old:
        members = sorted(((info, old.read(info)) for info in old.infolist()),
                         key=lambda member: member[0].filename)
    temporary = path + ".tmp"
    with zipfile.ZipFile(temporary, "w") as new:
        for info, data in members:
            fresh = zipfile.ZipInfo(info.filename, date)
            fresh.create_system = 3  # Unix, so that the mode below is read
            fresh.external_attr = info.external_attr
            fresh.compress_type = zipfile.ZIP_DEFLATED
            new.writestr(fresh, data, compresslevel=9)
    os.replace(temporary, path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
