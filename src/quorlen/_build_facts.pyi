# Type information for the quorlen._build_facts extension module.
from typing import Optional, Union

def facts() -> dict[str, Union[str, list[str], Optional[str]]]: ...
