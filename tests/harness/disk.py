"""Disk images for the boot tests, built without root and without mounting.

A boot disk is a GPT image with one EFI system partition that holds
EFI/BOOT/BOOTAA64.EFI and, when given, a root file "quillmoth.cfg" with exactly
the given bytes. A stick image adds the identity and volume partitions of the
system's own USB stick. Blank disks are sparse raw files for data disks.

    make_boot_disk(path, image, config=b"system=v3\\r\\n")
    make_stick_disk(path, image)
    make_blank_disk(path, size_mib=64)

The partition table is written with sgdisk; the ESP is formatted and filled
in place with mtools through the "file@@offset" form. All paths may be str or
pathlib.Path; every tool failure raises DiskError with the tool's output.
"""

import os
import subprocess

SECTOR = 512
ESP_START_MIB = 1          # first partition at LBA 2048
ESP_TYPE = "EF00"
IDENTITY_TYPE = "23BEBFE1-4817-4CF3-A537-9069BF159788"
VOLUME_TYPE = "BCD7B586-1C8E-4EEF-86A3-273A8D8EE624"
IDENTITY_NAME = "TorvelinOS identity"
CONFIG_NAME = "quillmoth.cfg"


class DiskError(RuntimeError):
    pass


def _run(argv):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    done = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if done.returncode != 0:
        raise DiskError("%s failed (rc %d):\n%s" % (
            " ".join(str(a) for a in argv), done.returncode,
            done.stdout.decode("utf-8", "replace")))
    return done.stdout.decode("utf-8", "replace")


def make_blank_disk(path, size_mib=64):
    """A sparse raw disk of size_mib MiB, all zeros."""
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    return path


def _partition(path, size_mib, partitions):
    """Writes a fresh GPT. partitions: (number, start, size, type, name);
    start 0 means "next free", size None means "to the end"."""
    make_blank_disk(path, size_mib)
    argv = ["sgdisk", "-o"]
    for number, start, size, ptype, name in partitions:
        end = "0" if size is None else "+%dM" % size
        argv += ["-n", "%d:%s:%s" % (number, start, end),
                 "-t", "%d:%s" % (number, ptype),
                 "-c", "%d:%s" % (number, name)]
    argv.append(path)
    _run(argv)
    # sgdisk has been seen to succeed while writing no partitions; verify.
    listing = _run(["sgdisk", "-p", path])
    for number, *_ in partitions:
        if not any(line.split()[:1] == [str(number)] for line in listing.splitlines()):
            raise DiskError("sgdisk wrote no partition %d on %s:\n%s" % (number, path, listing))


def _fill_esp(path, esp_mib, image, config, label):
    """Formats the ESP at ESP_START_MIB as FAT32 and copies the files in."""
    target = "%s@@%dM" % (path, ESP_START_MIB)
    _run(["mformat", "-i", target, "-F", "-T", str(esp_mib * 1024 * 1024 // SECTOR),
          "-v", label, "::"])
    _run(["mmd", "-i", target, "::/EFI", "::/EFI/BOOT"])
    _run(["mcopy", "-i", target, image, "::/EFI/BOOT/BOOTAA64.EFI"])
    if config is not None:
        if isinstance(config, str):
            config = config.encode("utf-8")
        staged = str(path) + ".cfg"
        try:
            with open(staged, "wb") as f:
                f.write(config)
            _run(["mcopy", "-i", target, staged, "::/" + CONFIG_NAME])
        finally:
            os.unlink(staged)


def make_boot_disk(path, image, config=None, size_mib=80, esp_mib=64):
    """GPT disk with one ESP holding the image and, when config is not None,
    quillmoth.cfg with exactly those bytes (str is encoded as UTF-8)."""
    if not os.path.isfile(image):
        raise DiskError("no image at %s" % image)
    _partition(path, size_mib, [(1, "%dM" % ESP_START_MIB, esp_mib, ESP_TYPE, "EFI System")])
    _fill_esp(path, esp_mib, image, config, "BOOT")
    return path


def make_stick_disk(path, image=None, config=None, size_mib=128, esp_mib=64,
                    identity_mib=16):
    """GPT stick: ESP (image and config when given), identity partition,
    and a volume partition filling the rest."""
    if image is not None and not os.path.isfile(image):
        raise DiskError("no image at %s" % image)
    _partition(path, size_mib, [
        (1, "%dM" % ESP_START_MIB, esp_mib, ESP_TYPE, "EFI System"),
        (2, "0", identity_mib, IDENTITY_TYPE, IDENTITY_NAME),
        (3, "0", None, VOLUME_TYPE, "volume"),
    ])
    target = "%s@@%dM" % (path, ESP_START_MIB)
    if image is not None:
        _fill_esp(path, esp_mib, image, config, "STICK")
    else:
        _run(["mformat", "-i", target, "-F", "-T", str(esp_mib * 1024 * 1024 // SECTOR),
              "-v", "STICK", "::"])
    return path


def read_esp_file(path, name):
    """Bytes of a file on the ESP of a disk built here (for checks)."""
    return subprocess.run(
        ["mcopy", "-n", "-i", "%s@@%dM" % (path, ESP_START_MIB), "::/" + name, "-"],
        check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
        env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
