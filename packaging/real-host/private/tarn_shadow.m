function text = tarn_shadow(name, built)
%TARN_SHADOW What runs in place of the built block NAME (BUILT, its MEX
%   file), said with what to do; '' when the built one runs. MATLAB runs the
%   first file of the name it finds, in the current folder, then along the
%   path: a deliverable of the package's bin/ found first, built for
%   tarnsim only, would refuse every call.
found = which(name, '-all');
if ischar(found)
  found = {found};
end
text = '';
if isempty(found) || same_file(found{1}, built)
  return
end
first = found{1};
folder = fileparts(first);
if same_file(folder, pwd)
  remedy = sprintf('change the current folder (cd) away from %s, which MATLAB searches before the path', folder);
else
  remedy = sprintf('take its folder off the path: rmpath(''%s'')', folder);
end
if tarn_file_holds(first, 'this deliverable is built for tarnsim')
  text = sprintf(['%s runs %s, a deliverable built for tarnsim only, which refuses every call in MATLAB, ' ...
                  'not the built %s: %s'], name, first, built, remedy);
else
  text = sprintf('%s runs %s, not the built %s: %s', name, first, built, remedy);
end
end

function yes = same_file(a, b)
if ispc
  yes = strcmpi(a, b);
else
  yes = strcmp(a, b);
end
end
