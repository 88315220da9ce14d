"""Builds the C half of the zel package against libzel's static archive.

The archive comes from ZEL_LIBZEL_DIR (a folder holding libzel.a, e.g. a build tree's
libzel/) or else is built here by CMake from the source tree this folder sits in, so
that ``pip install --no-build-isolation ./python`` needs no network."""
import glob
import os
import re
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version() -> str:
    try:
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"project\(zel VERSION ([0-9.]+)", f.read())
    except OSError:
        found = None
    if not found:
        raise SystemExit("zel: the source tree around python/ is needed (its CMakeLists.txt names the version)")
    return found.group(1)


class BuildWithLibzel(build_ext):
    def run(self) -> None:
        folder = os.environ.get("ZEL_LIBZEL_DIR")
        if not folder:
            build = os.path.abspath(os.path.join(self.build_temp, "libzel-cmake"))
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZEL_TESTS=OFF",
                                   "-DZEL_BENCH=OFF", "-DZEL_PYTHON=OFF"], stdout=subprocess.DEVNULL)
            jobs = str(min(8, os.cpu_count() or 1))
            subprocess.check_call(["cmake", "--build", build, "--target", "zel_static", "-j", jobs],
                                  stdout=subprocess.DEVNULL)
            folder = os.path.join(build, "libzel")
        archive = os.path.join(folder, "libzel.a")
        if not os.path.exists(archive):
            raise SystemExit(f"zel: no libzel.a in {folder}")
        for extension in self.extensions:
            extension.extra_objects = [archive]
        super().run()


setup(
    version=project_version(),
    ext_modules=[Extension(
        "zel._zel", sorted(os.path.relpath(p, HERE) for p in glob.glob(os.path.join(HERE, "src", "*.c"))),
        include_dirs=[os.path.join(ROOT, "libzel", "include")],
        libraries=["stdc++", "m"],
        extra_compile_args=["-fvisibility=hidden"],
        extra_link_args=["-pthread", "-Wl,--exclude-libs,ALL"])],
    cmdclass={"build_ext": BuildWithLibzel},
)
