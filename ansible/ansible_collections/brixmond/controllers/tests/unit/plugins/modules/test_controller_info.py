# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.brixmond.controllers.plugins.modules import controller_info


def test_lists_controllers_keyed_by_serial(run_module):
    out = run_module(controller_info, {'no_serial': True, 'discovery_wait': 300},
                     {'discover': 'discover'})
    assert not out.failed and out.values['changed'] is False
    assert out.values['serials'] == ['100001', '100002', '100003']
    c = out.values['by_serial']['100002']
    assert c['address'] == '127.0.0.12' and c['type'] == 'ethernet'
    assert c['version'] == c['detail'] != ''
    assert out.calls[0][1:] == ['--no-serial', '--discovery-wait', '300', '--json', 'discover']


def test_filter_reports_missing_and_can_require_all(run_module):
    args = {'serials': ['100003', '100009']}
    out = run_module(controller_info, args, {'discover': 'discover'})
    assert not out.failed
    assert out.values['serials'] == ['100003'] and out.values['missing'] == ['100009']
    out = run_module(controller_info, dict(args, require_all=True), {'discover': 'discover'})
    assert out.failed and '100009' in out.values['msg']


def test_nothing_found_and_check_mode_still_discovers(run_module):
    out = run_module(controller_info, {}, {'discover': 'discover-none'}, check_mode=True)
    assert not out.failed and out.values['controllers'] == []
    assert out.subcommands == ['discover']
