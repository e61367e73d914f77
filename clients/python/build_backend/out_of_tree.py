"""setuptools' build, run on a copy of the package's folder: setuptools writes its egg-info and
build folders into the folder it builds, which fails in a read-only checkout. An editable
install points at the folder itself, so it is built there."""

import os
import shutil
import stat
import tempfile
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional

from setuptools import build_meta

_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What earlier in-place builds may have left, which setuptools would take into the wheel.
_LEFT_BY_BUILDS = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")

ConfigSettings = Optional[Dict[str, Any]]


@contextmanager
def _in_a_copy() -> Iterator[None]:
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "source")
        shutil.copytree(_SOURCE, copy, ignore=_LEFT_BY_BUILDS)
        # The copy keeps the checkout's modes: its folders are made writable, for setuptools.
        for folder, _, _ in os.walk(copy):
            os.chmod(folder, os.stat(folder).st_mode | stat.S_IWUSR)
        before = os.getcwd()
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(before)


def get_requires_for_build_wheel(config_settings: ConfigSettings = None) -> List[str]:
    with _in_a_copy():
        return build_meta.get_requires_for_build_wheel(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: ConfigSettings = None) -> str:
    metadata_directory = os.path.abspath(metadata_directory)
    with _in_a_copy():
        return build_meta.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory: str, config_settings: ConfigSettings = None,
                metadata_directory: Optional[str] = None) -> str:
    wheel_directory = os.path.abspath(wheel_directory)
    if metadata_directory is not None:
        metadata_directory = os.path.abspath(metadata_directory)
    with _in_a_copy():
        return build_meta.build_wheel(wheel_directory, config_settings, metadata_directory)


def get_requires_for_build_sdist(config_settings: ConfigSettings = None) -> List[str]:
    with _in_a_copy():
        return build_meta.get_requires_for_build_sdist(config_settings)


def build_sdist(sdist_directory: str, config_settings: ConfigSettings = None) -> str:
    sdist_directory = os.path.abspath(sdist_directory)
    with _in_a_copy():
        return build_meta.build_sdist(sdist_directory, config_settings)


get_requires_for_build_editable = build_meta.get_requires_for_build_editable
prepare_metadata_for_build_editable = build_meta.prepare_metadata_for_build_editable
build_editable = build_meta.build_editable
