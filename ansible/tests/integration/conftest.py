# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sites  # noqa: E402


def bin_dir():
    path = os.environ.get('BRIXMOND_BIN')
    if not path:
        pytest.skip('BRIXMOND_BIN names no build (the folder with brixmond-cli and brixmond-sim)')
    return path


def open_sites(tmp_path, faults=None, count=None):
    if sites.namespace_kind() is None:
        pytest.skip('no network namespace can be made here (unshare -n and -rn refused): the '
                    'simulated plants need one each')
    return sites.Sites(bin_dir(), str(tmp_path), faults, count)


@pytest.fixture
def plants(tmp_path):
    with open_sites(tmp_path) as s:
        yield s


def needs_faults():
    if '--faulty' not in sites.sim_help(bin_dir()):
        pytest.skip('brixmond-sim has no per-controller faults (--faulty) yet')


@pytest.fixture
def faulted_plants(tmp_path, faults):
    """The example's plants with the simulator faults of the test's faults parameter."""
    needs_faults()
    with open_sites(tmp_path, faults) as s:
        yield s


@pytest.fixture
def counted_plants(tmp_path, layout):
    """layout: count numbered plants, with faults."""
    needs_faults()
    with open_sites(tmp_path, layout.get('faults'), layout['count']) as s:
        yield s


@pytest.fixture
def rollout_cli():
    text = sites.cli_help(bin_dir(), 'upgrade')
    if '--dry-run' not in text or '--version-map' not in sites.sim_help(bin_dir()):
        pytest.skip('brixmond-cli upgrade has no rollout options (--dry-run, manifests) yet')


def pytest_sessionfinish(session, exitstatus):
    """Exit 77 when every test skipped, so that CTest shows a skip, not a pass."""
    reporter = session.config.pluginmanager.get_plugin('terminalreporter')
    if reporter is None or exitstatus != 0:
        return
    stats = reporter.stats
    if stats.get('skipped') and not stats.get('passed') and not stats.get('failed'):
        session.exitstatus = 77
