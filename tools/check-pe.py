#!/usr/bin/python3
"""Checks the built Windows executable against what it must carry.

    /usr/bin/python3 tools/check-pe.py [EXE]
    /usr/bin/python3 tools/check-pe.py --self-test

EXE defaults to build/windows/k7m-voice.exe. Reads the file with pefile
(Debian package python3-pefile) and fails, listing every difference, on:
machine and subsystem; imports of the MinGW runtime DLLs; resource types,
ids and languages; the icon group 32512 and its six PNG images (compared
byte for byte with icons/icon.ico), first of the icon groups in the resource
table and so the one Explorer shows, and the tray's four looks, groups 32513
to 32516 (icons/tray/*.ico); every field and string of the version
block; the manifest and its one dependency.

The expected values are written out here on purpose rather than read from
the build settings: this is the independent reading of the file.

--self-test runs the version-block reader on crafted blocks (malformed ones
must end in an error, not a hang) and needs no executable.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile

ROOT = Path(__file__).resolve().parent.parent

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24
RESOURCE_TYPE_NAMES = {RT_ICON: "RT_ICON", RT_GROUP_ICON: "RT_GROUP_ICON",
                       RT_VERSION: "RT_VERSION", RT_MANIFEST: "RT_MANIFEST"}
LANG_NEUTRAL = 0  # LANGUAGE 0, 0 in the .rc: every resource is language neutral

ICON_GROUP_ID = 32512
ICON_SIZES = [16, 24, 32, 48, 64, 256]
# The tray's looks, loaded by src/shell/win32/win32_tray.cpp by these ids.
TRAY_SIZES = [16, 20, 22, 24, 28, 32, 40, 44, 48, 64]
ICON_GROUPS = {
    ICON_GROUP_ID: ("icon.ico", ICON_SIZES),
    32513: ("tray/idle.ico", TRAY_SIZES),
    32514: ("tray/mic-on.ico", TRAY_SIZES),
    32515: ("tray/mic-off.ico", TRAY_SIZES),
    32516: ("tray/talking.ico", TRAY_SIZES),
}

FIXED_FILE_INFO = {
    "dwSignature": 0xFEEF04BD,
    "dwStrucVersion": 0x00010000,
    "dwFileVersionMS": 0x00010000,  # 1.0
    "dwFileVersionLS": 0x00000000,  # .0.0
    "dwProductVersionMS": 0x00010000,
    "dwProductVersionLS": 0x00000000,
    "dwFileFlagsMask": 0x3F,
    "dwFileFlags": 0,
    "dwFileOS": 0x40004,  # VOS_NT_WINDOWS32
    "dwFileType": 1,  # VFT_APP
    "dwFileSubtype": 0,
    "dwFileDateMS": 0,
    "dwFileDateLS": 0,
}
STRING_TABLE_KEY = "000004b0"  # language neutral, code page 1200
VERSION_STRINGS = {
    "CompanyName": "k7m",
    "FileDescription": "K7M Voice",
    "FileVersion": "1.0.0",
    "LegalCopyright": "Copyright (C) 2026 K7M Voice developers",
    "ProductName": "K7M Voice",
    "ProductVersion": "1.0.0",
}
TRANSLATION = (0x0000, 0x04B0)

ASM_NS = "urn:schemas-microsoft-com:asm.v1"
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}

# Every MinGW-w64 runtime DLL is named lib*.dll (libwinpthread-1,
# libgcc_s_seh-1, libstdc++-6, libssp-0, libatomic-1...); no Windows system
# DLL is. The build links all of them statically.
RUNTIME_DLL = re.compile(r"^lib.*\.dll$", re.IGNORECASE)


class Checker:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def expect(self, what, got, want):
        if got == want:
            self.passed += 1
        else:
            self.failures.append(f"{what}: got {got!r}, expected {want!r}")
        return got == want

    def fail(self, message):
        self.failures.append(message)


# --- resources -------------------------------------------------------------

def resource_tree(pe):
    """{type: {id_or_name: {lang: bytes}}} with every leaf's data."""
    tree = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return tree
    for type_entry in root.entries:
        type_key = type_entry.id if type_entry.id is not None else str(type_entry.name)
        names = tree.setdefault(type_key, {})
        for name_entry in type_entry.directory.entries:
            name_key = name_entry.id if name_entry.id is not None else str(name_entry.name)
            langs = names.setdefault(name_key, {})
            for lang_entry in name_entry.directory.entries:
                data_entry = lang_entry.data.struct
                langs[lang_entry.id] = pe.get_data(data_entry.OffsetToData, data_entry.Size)
    return tree


def ordered(keys):
    """Resource ids first (numerically), then names."""
    return sorted(keys, key=lambda k: (isinstance(k, str), k if isinstance(k, str) else f"{k:010d}"))


def single_leaf(c, tree, rtype, rid):
    """The data of the one language of resource (rtype, rid), checked neutral."""
    label = RESOURCE_TYPE_NAMES[rtype]
    names = tree.get(rtype, {})
    c.expect(f"{label} ids", ordered(names), [rid])
    if rid not in names:
        return None
    langs = names[rid]
    c.expect(f"{label} {rid} languages", sorted(langs), [LANG_NEUTRAL])
    # Checks the content even under a wrong language, so all differences show.
    return langs.get(LANG_NEUTRAL, next(iter(langs.values()), None))


def png_header(data):
    """(width, height, bit depth, colour type) of a PNG, or None."""
    if len(data) < 33 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def ico_images(path):
    """The image bytes of a .ico file, in directory order."""
    data = path.read_bytes()
    _reserved, _kind, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


def table_order(pe, rtype):
    """The ids (or names) of type `rtype` in the order the resource table
    lists them, the order in which Windows enumerates them."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for type_entry in root.entries if root is not None else []:
        if type_entry.id == rtype:
            return [e.id if e.id is not None else str(e.name)
                    for e in type_entry.directory.entries]
    return []


def group_sizes(group):
    """The square sizes an icon group's directory lists (0 meaning 256)."""
    if len(group) < 6:
        return []
    count = struct.unpack_from("<H", group, 4)[0]
    return [group[6 + 14 * i] or 256 for i in range(count) if 6 + 14 * (i + 1) <= len(group)]


def check_first_icon_group(c, pe, tree):
    """Explorer, shortcuts and the installer show the first icon group
    (ExtractIcon with index 0): it must be the application icon, with its
    256 px image for the large views."""
    order = table_order(pe, RT_GROUP_ICON)
    if not order:
        c.fail("no icon group at all")
        return
    c.expect("first RT_GROUP_ICON in the resource table", order[0], ICON_GROUP_ID)
    langs = tree.get(RT_GROUP_ICON, {}).get(order[0], {})
    group = next(iter(langs.values()), b"")
    c.expect(f"largest image of the first icon group ({order[0]})",
             max(group_sizes(group), default=None), 256)


def check_icons(c, tree, icons_dir):
    groups = tree.get(RT_GROUP_ICON, {})
    c.expect("RT_GROUP_ICON ids", ordered(groups), ordered(ICON_GROUPS))
    member_ids = []
    for group_id, (file_name, sizes) in ICON_GROUPS.items():
        langs = groups.get(group_id)
        if langs is None:
            c.fail(f"no icon group {group_id}")
            continue
        c.expect(f"RT_GROUP_ICON {group_id} languages", sorted(langs), [LANG_NEUTRAL])
        group = langs.get(LANG_NEUTRAL, next(iter(langs.values()), b""))
        member_ids += check_icon_group(c, tree, group_id, group, icons_dir / file_name, sizes)
    c.expect("RT_ICON ids (exactly those of the groups)", sorted(tree.get(RT_ICON, {})),
             sorted(member_ids))


def check_icon_group(c, tree, group_id, group, ico_path, sizes):
    """Checks one group against its .ico; returns the RT_ICON ids it names."""
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    c.expect(f"icon group {group_id} header (reserved, type)", (reserved, kind), (0, 1))
    c.expect(f"icon group {group_id} image count", count, len(sizes))
    c.expect(f"icon group {group_id} size", len(group), 6 + 14 * count)
    icons = tree.get(RT_ICON, {})
    wanted_images = ico_images(ico_path) if ico_path.exists() else None
    if wanted_images is None:
        c.fail(f"{ico_path} is missing")
    member_ids = []
    for i in range(min(count, (len(group) - 6) // 14)):
        (width, height, colours, reserved, planes, bits, size,
         icon_id) = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        member_ids.append(icon_id)
        want = sizes[i] if i < len(sizes) else None
        # The directory stores 256 as 0 (one byte per dimension).
        shown = (width or 256, height or 256)
        c.expect(f"icon group {group_id} entry {i} size", shown, (want, want))
        c.expect(f"icon group {group_id} entry {i} (colours, reserved, planes, bits)",
                 (colours, reserved, planes, bits), (0, 0, 1, 32))
        langs = icons.get(icon_id)
        if langs is None:
            c.fail(f"icon group {group_id} entry {i} names RT_ICON {icon_id}, "
                   "which does not exist")
            continue
        c.expect(f"RT_ICON {icon_id} languages", sorted(langs), [LANG_NEUTRAL])
        image = langs.get(LANG_NEUTRAL, next(iter(langs.values()), b""))
        c.expect(f"icon group {group_id} entry {i} byte count", size, len(image))
        c.expect(f"RT_ICON {icon_id} PNG header (width, height, depth, colour type)",
                 png_header(image), (want, want, 8, 6))
        if wanted_images is not None and i < len(wanted_images):
            if image != wanted_images[i]:
                c.fail(f"RT_ICON {icon_id} differs from image {i} of {ico_path.name}")
            else:
                c.passed += 1
    return member_ids


# --- version block ---------------------------------------------------------

def read_version_node(data, offset):
    """One VS_VERSIONINFO-style node: (key, type, value bytes, children, end).

    Raises ValueError (or struct.error) on a node that does not fit."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    if end > len(data):
        raise ValueError(f"the version node at {offset} claims {length} bytes, "
                         f"past the end of the block ({len(data)} bytes)")
    pos = offset + 6
    # The key ends at a UTF-16 NUL inside its own node.
    key_end = pos
    while key_end + 2 <= end and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    if key_end + 2 > end:
        raise ValueError(f"the key of the version node at {offset} has no terminating NUL")
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    # For text values wValueLength counts UTF-16 units, for binary ones bytes.
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[pos:pos + value_size]
    pos = (pos + value_size + 3) & ~3
    children = []
    while pos + 6 <= end:
        child = read_version_node(data, pos)
        if child[4] <= pos:
            raise ValueError("a version node of length 0")
        children.append(child)
        pos = (child[4] + 3) & ~3
    return key, value_type, value, children, end


def check_version(c, tree):
    data = single_leaf(c, tree, RT_VERSION, 1)
    if data is None:
        c.fail("no version block")
        return
    try:
        key, vtype, value, children, _ = read_version_node(data, 0)
    except (struct.error, ValueError, UnicodeDecodeError) as e:
        c.fail(f"version block does not parse: {e}")
        return
    c.expect("version root key", key, "VS_VERSION_INFO")
    c.expect("version root value type", vtype, 0)
    c.expect("VS_FIXEDFILEINFO size", len(value), 52)
    if len(value) == 52:
        fields = struct.unpack("<13I", value)
        for name, got in zip(FIXED_FILE_INFO, fields):
            c.expect(f"VS_FIXEDFILEINFO.{name}", hex(got), hex(FIXED_FILE_INFO[name]))
    by_key = {}
    for child in children:
        by_key.setdefault(child[0], []).append(child)
    c.expect("version blocks", sorted(by_key), ["StringFileInfo", "VarFileInfo"])
    for name, nodes in by_key.items():
        c.expect(f"number of {name} blocks", len(nodes), 1)

    for sfi in by_key.get("StringFileInfo", [])[:1]:
        tables = sfi[3]
        c.expect("string tables", [t[0] for t in tables], [STRING_TABLE_KEY])
        for table in tables[:1]:
            strings = {}
            for entry in table[3]:
                text = entry[2].decode("utf-16-le")
                c.expect(f"{entry[0]} value type", entry[1], 1)
                if not text.endswith("\0"):
                    c.fail(f"{entry[0]} is not NUL-terminated")
                if entry[0] in strings:
                    c.fail(f"{entry[0]} appears twice")
                strings[entry[0]] = text.rstrip("\0")
            c.expect("version string names", sorted(strings), sorted(VERSION_STRINGS))
            for name, want in VERSION_STRINGS.items():
                if name in strings:
                    c.expect(f"version string {name}", strings[name], want)

    for vfi in by_key.get("VarFileInfo", [])[:1]:
        variables = vfi[3]
        c.expect("VarFileInfo entries", [v[0] for v in variables], ["Translation"])
        for var in variables[:1]:
            c.expect("Translation value type", var[1], 0)
            pairs = [struct.unpack_from("<HH", var[2], i) for i in range(0, len(var[2]) - 3, 4)]
            c.expect("Translation", pairs, [TRANSLATION])


# --- manifest --------------------------------------------------------------

def check_manifest(c, tree):
    data = single_leaf(c, tree, RT_MANIFEST, 1)
    if data is None:
        c.fail("no manifest")
        return
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        c.fail(f"manifest is not well-formed XML: {e}")
        return
    ns = "{" + ASM_NS + "}"
    c.expect("manifest root element", root.tag, ns + "assembly")
    c.expect("manifest root attributes", root.attrib, {"manifestVersion": "1.0"})
    # Nothing beside the one dependency: no trustInfo, no compatibility, no
    # DPI awareness, in whatever namespace they would come.
    tags = [element.tag for element in root.iter()]
    c.expect("manifest elements", tags,
             [ns + "assembly", ns + "dependency", ns + "dependentAssembly",
              ns + "assemblyIdentity"])
    identity = root.find(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
    if identity is not None:
        c.expect("Common-Controls dependency", identity.attrib, COMMON_CONTROLS)
    for element in root.iter():
        if (element.text or "").strip() or (element.tail or "").strip():
            c.fail(f"manifest element {element.tag} carries text")


# --- headers and imports ---------------------------------------------------

def check_headers(c, pe):
    c.expect("machine", hex(pe.FILE_HEADER.Machine),
             hex(pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]))
    c.expect("optional header magic (PE32+)", hex(pe.OPTIONAL_HEADER.Magic), hex(0x20B))
    c.expect("subsystem", pe.OPTIONAL_HEADER.Subsystem,
             pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])


def check_imports(c, pe):
    dlls = [entry.dll.decode("ascii", "replace")
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    dlls += [entry.dll.decode("ascii", "replace")
             for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    runtime = sorted(d for d in dlls if RUNTIME_DLL.match(d))
    c.expect("MinGW runtime DLLs imported", runtime, [])
    return dlls


# --- self-test -------------------------------------------------------------

def version_node(key, value=b"", value_type=0, children=b"", length=None, terminate=True):
    """A crafted node; `length` overrides the computed wLength."""
    body = key.encode("utf-16-le") + (b"\0\0" if terminate else b"")
    head = 6 + len(body)
    pad = (-head) % 4
    value_length = len(value) // 2 if value_type == 1 else len(value)
    payload = body + b"\0" * pad + value
    payload += b"\0" * ((-(6 + len(payload))) % 4) + children
    size = 6 + len(payload) if length is None else length
    return struct.pack("<HHH", size, value_length, value_type) + payload


def self_test():
    """Crafted version blocks: each must parse, or fail with a message."""
    good = version_node("VS_VERSION_INFO", b"\0" * 52,
                        children=version_node("VarFileInfo", children=version_node(
                            "Translation", struct.pack("<HH", *TRANSLATION))))
    unterminated = struct.pack("<HHH", 6 + 8, 0, 0) + "VS_V".encode("utf-16-le")
    cases = [
        ("a well-formed block", good, None),
        ("a key without its NUL at the end of the block", unterminated, "no terminating NUL"),
        ("a key running past its node into the next", version_node(
            "Key", length=6 + 6, terminate=False) + version_node("Next"), "no terminating NUL"),
        ("a node longer than the block", version_node("VS_VERSION_INFO", length=4000),
         "past the end"),
        ("a block cut inside its header", b"\x10\x00", "unpack"),
    ]
    failures = 0
    for name, data, want in cases:
        try:
            key = read_version_node(data, 0)[0]
            got = None
        except (struct.error, ValueError) as e:
            key, got = None, str(e)
        if want is None:
            ok = got is None and key == "VS_VERSION_INFO"
        else:
            ok = got is not None and want in got
        print(f"check-pe: self-test {'ok' if ok else 'FAIL'} {name}: "
              f"{got if got is not None else 'parsed key ' + repr(key)}")
        failures += 0 if ok else 1
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    exe = Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "windows" / "k7m-voice.exe"
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not exe.is_file():
        print(f"check-pe: {exe} does not exist (build the windows preset first)", file=sys.stderr)
        return 1
    try:
        pe = pefile.PE(str(exe), fast_load=False)
    except pefile.PEFormatError as e:
        print(f"check-pe: {exe} is not a PE file: {e}", file=sys.stderr)
        return 1

    c = Checker()
    check_headers(c, pe)
    dlls = check_imports(c, pe)
    tree = resource_tree(pe)
    c.expect("resource types", ordered(tree), [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST])
    check_icons(c, tree, ROOT / "icons")
    check_first_icon_group(c, pe, tree)
    check_version(c, tree)
    check_manifest(c, tree)

    print(f"check-pe: {exe}")
    print(f"check-pe: imports {', '.join(dlls)}")
    if c.failures:
        for failure in c.failures:
            print(f"check-pe: FAIL {failure}")
        print(f"check-pe: {len(c.failures)} difference(s), {c.passed} check(s) passed")
        return 1
    print(f"check-pe: all {c.passed} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
