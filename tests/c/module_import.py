"""The module face: it imports as tindervox._native and its C functions answer through ctypes."""
import ctypes
import sys

import tindervox._native as native

assert native.__name__ == "tindervox._native", native.__name__


class Version(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("abi_major", ctypes.c_uint16), ("abi_minor", ctypes.c_uint16)]


library = ctypes.CDLL(native.__file__)
library.tdv_session_abi_get_version.restype = ctypes.c_uint64
version = Version()
status = library.tdv_session_abi_get_version(ctypes.byref(version))
if status != 0 or (version.struct_size, version.abi_major, version.abi_minor) != (8, 1, 1):
    sys.exit(f"unexpected answer: status {status}, {version.struct_size, version.abi_major, version.abi_minor}")
print("module import: ok")
