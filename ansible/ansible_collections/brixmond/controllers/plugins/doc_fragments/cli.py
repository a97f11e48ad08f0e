# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
options:
  cli_path:
    description:
      - The C(brixmond-cli) program on the relay host, by name (looked up on the C(PATH)) or by path.
      - A wrapper that runs it in another network namespace or with C(sudo) fits here too.
    type: str
    default: brixmond-cli
  local_addresses:
    description:
      - Search and talk from these local IPv4 addresses of the relay only (C(--local-address)).
      - By default every address of the relay is used.
    type: list
    elements: str
  serial_ports:
    description:
      - COM port map, each C(COMn=PATH) (C(--serial-port)); when given, only these ports are probed.
    type: list
    elements: str
  no_serial:
    description:
      - Search Ethernet only, probing no serial port (C(--no-serial)).
    type: bool
    default: false
  discovery_wait:
    description:
      - Milliseconds to wait for discovery answers (C(--discovery-wait)); the CLI's default is 3000.
    type: int
  audit_log:
    description:
      - Audit log file on the relay (C(--audit-log)); an empty string disables it.
      - By default the CLI appends to C(~/.local/state/brixmond/audit.jsonl) of the remote user.
    type: str
notes:
  - The module runs C(brixmond-cli) on the host it is executed on, the relay on the controllers'
    network; discovery and boot requests are broadcasts that no router forwards.
  - Exit codes of C(brixmond-cli) become task failures with the CLI's reason - C(1) the operation
    failed, C(2) the CLI refused the arguments and did nothing, C(3) a named controller did not answer
    discovery and nothing was done to any controller.
requirements:
  - brixmond-cli on the relay host
'''
