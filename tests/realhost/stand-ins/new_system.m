function new_system(name, type)
% Stands in for the host's new_system: an empty model, or library with
% type 'Library', loaded and not yet saved.
global TARN_HOST
if nargin < 2
  type = 'Model';
end
record_call('new_system', {name, type});
if ~any(strcmp(type, {'Model', 'Library'}))
  error('new_system stand-in: the type %s is not played', type);
end
if ~isempty(system_index(name))
  error('Simulink:Commands:NewSysAlreadyExists', 'A system named ''%s'' already exists.', name);
end
TARN_HOST.systems(end + 1) = struct('name', name, 'type', type, 'params', struct(), 'dirty', true, 'file', '');
end
