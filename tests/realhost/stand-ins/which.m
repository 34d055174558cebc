function found = which(name, option)
% Stands in for the host's which, for MEX files: where MATLAB finds
% <name>.<mexext>, the current folder first, then the path in its order.
% which(name) gives the first ('' for none), which(name, '-all') all of
% them, first the one that runs.
global TARN_HOST
folders = [{pwd}, strsplit(path, pathsep)];
found = {};
for i = 1:numel(folders)
  if isempty(folders{i}) || strcmp(folders{i}, '.')
    continue
  end
  candidate = fullfile(folders{i}, [name '.' TARN_HOST.mexext]);
  if exist(candidate, 'file') == 2 && ~any(strcmp(found, candidate))
    found{end + 1} = candidate; %#ok<AGROW>
  end
end
if nargin < 2
  if isempty(found)
    found = '';
  else
    found = found{1};
  end
elseif ~strcmp(option, '-all')
  error('which stand-in: only the option -all is played, not %s', option);
end
end
