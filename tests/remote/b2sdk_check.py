"""The independent client's round trip against the reference object store.

Usage: B2_CHECK_KEY=KEY b2sdk_check.py API_URL ACCOUNT_ID WORK_FOLDER
Authorizes, creates a bucket, uploads a small file and a large one (in parts), lists, downloads
by name and by id (whole and a range), deletes, and prints "b2sdk: ok" when every check held.
The key arrives in the environment, never on the command line.
"""
import hashlib
import os
import sys

from b2sdk.v2 import B2Api, InMemoryAccountInfo


def main():
    api_url, account_id, work = sys.argv[1], sys.argv[2], sys.argv[3]
    key = os.environ["B2_CHECK_KEY"]
    info = InMemoryAccountInfo()
    api = B2Api(info)
    api.authorize_account(api_url, account_id, key)
    part_size = info.get_recommended_part_size()
    assert part_size < 1_000_000, part_size

    bucket = api.create_bucket("sdk-check-bucket", "allPrivate")
    assert api.get_bucket_by_name("sdk-check-bucket").id_ == bucket.id_

    small = os.urandom(1000)
    small_version = bucket.upload_bytes(small, "folder/small file.bin", file_infos={"author": "sdk"})
    assert small_version.content_sha1 == hashlib.sha1(small).hexdigest()

    large_path = os.path.join(work, "large.bin")
    large = os.urandom(part_size * 2 + 12345)
    with open(large_path, "wb") as f:
        f.write(large)
    large_version = bucket.upload_local_file(large_path, "large.bin")
    assert large_version.size == len(large), large_version.size
    # Sent in parts: a large file has no whole-file digest.
    assert large_version.content_sha1 in (None, "none"), large_version.content_sha1

    names = [(version.file_name, folder) for version, folder in bucket.ls(recursive=True)]
    assert names == [("folder/small file.bin", None), ("large.bin", None)], names
    top = [folder for _, folder in bucket.ls()]
    assert "folder/" in top, top

    out = os.path.join(work, "by-name.bin")
    bucket.download_file_by_name("large.bin").save_to(out)
    with open(out, "rb") as f:
        assert f.read() == large
    out = os.path.join(work, "by-id.bin")
    api.download_file_by_id(small_version.id_).save_to(out)
    with open(out, "rb") as f:
        assert f.read() == small
    downloaded = bucket.download_file_by_name("folder/small file.bin")
    assert downloaded.download_version.file_info.get("author") == "sdk", downloaded.download_version.file_info
    ranged = os.path.join(work, "range.bin")
    api.download_file_by_id(large_version.id_, range_=(100, 199)).save_to(ranged)
    with open(ranged, "rb") as f:
        assert f.read() == large[100:200]

    for version, _ in bucket.ls(recursive=True):
        bucket.delete_file_version(version.id_, version.file_name)
    assert list(bucket.ls(recursive=True)) == []
    api.delete_bucket(bucket)
    assert "sdk-check-bucket" not in [b.name for b in api.list_buckets()]
    print("b2sdk: ok")


if __name__ == "__main__":
    main()
